// Audio files through libsndfile: whole files in memory as non-interleaved floats, and
// the file's own format kept so that a render writes what it read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tg::render {

struct audio_data {
  double sample_rate = 0;
  int format = 0;  // libsndfile major format | subtype | endianness
  std::vector<std::vector<float>> channels;
  size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Reads a whole file. On failure returns false with a readable message in *error.
bool read_audio(const std::string& path, audio_data* out, std::string* error);

// Writes a whole file in `data.format` next to its final place and renames it there
// only when every byte made it, so a failed write never leaves a half file at `path`.
// PCM formats clip at full scale; *clipped counts the samples that did.
bool write_audio(const std::string& path, const audio_data& data, uint64_t* clipped,
                 std::string* error);

// True when the two paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// "WAV, 24-bit PCM" and the like, for messages and listings.
std::string format_name(int format);

}  // namespace tg::render
