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

// The sample format asked for with --bits; `input` keeps the input's where it can.
enum class sample_bits { input, pcm16, pcm24, float32 };

// Reads "16", "24" or "32f"; false for anything else.
bool parse_bits(const std::string& text, sample_bits* out);

// The major format (SF_FORMAT_WAV, ...) that the output file's extension names, or 0
// when it names none (no extension). False with a message when the extension is one
// libsndfile cannot write, or --bits asks for a sample format that format cannot hold;
// both are known before any input is read.
bool output_major_for(const std::string& path, sample_bits bits, int* major, std::string* error);

// The whole libsndfile format of an output: the extension's major format (or the
// input's), and the sample format --bits names, else the input's where the output can
// hold it (an input in float or in a lossy codec gives 32-bit float, or 24-bit in
// FLAC). False with a message when libsndfile cannot write the result with these
// channels and rate.
bool output_format(const std::string& path, int input_format, sample_bits bits, int channels,
                   int sample_rate, int* format, std::string* error);

// True when the two paths name the same existing file.
bool same_file(const std::string& a, const std::string& b);

// "WAV, 24-bit PCM" and the like, for messages and listings.
std::string format_name(int format);

}  // namespace tg::render
