/*
 * Chooses the libsndfile format for an output file and moves whole audio files between disk and
 * one float vector per channel. A format is a single int holding a major type (the container) and
 * a subtype (the sample encoding); while one is being chosen, 0 in either half means "not decided
 * yet". output_format settles both halves from the path, the input's format and the requested
 * bits, and write_audio then uses whatever format the audio data carries, so the choice has to be
 * stored there first. Failures come back as false with a message that starts with the path.
 */
#include "tools/render/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tg::render {

namespace {

bool is_float_subtype(int format) {
  int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Lossy codecs take floats as they come; only fixed-point words have a full scale.
bool has_full_scale(int format) {
  // The mask drops the container and byte-order bits. The answer decides in write_audio both
  // whether clipping is switched on and whether loud samples are reported.
  int sub = format & SF_FORMAT_SUBMASK;
  switch (sub) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24: case SF_FORMAT_PCM_32: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

std::string lower(std::string s) {
  // The cast matters where char is signed: a byte of a UTF-8 name would reach tolower as a
  // negative int, which is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension after the last dot of the file name (not of a folder), lower case.
std::string extension_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension, so ".wav" gives "", as does "mix.";
  // "take.WAV" gives "wav".
  if (dot == std::string::npos || dot == 0) return "";
  return lower(name.substr(dot + 1));
}

// Extensions the user means by a major format, beside the ones libsndfile lists itself.
struct named_major {
  const char* ext;
  int major;
};
constexpr named_major kNamed[] = {{"wav", SF_FORMAT_WAV},   {"flac", SF_FORMAT_FLAC},
                                  {"aiff", SF_FORMAT_AIFF}, {"aif", SF_FORMAT_AIFF},
                                  {"ogg", SF_FORMAT_OGG},   {"oga", SF_FORMAT_OGG}};

// Returns 0 for an unknown extension, which no real major format uses. The fixed table is searched
// first, so its names never depend on the library's list.
int major_of_extension(const std::string& ext) {
  for (const named_major& n : kNamed)
    if (ext == n.ext) return n.major;
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO info{};
    // The field works both ways: it goes in as a list index and comes back as the format code.
    info.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension &&
        ext == lower(info.extension))
      return info.format & SF_FORMAT_TYPEMASK;
  }
  return 0;
}

// Narrower than has_full_scale: u-law and A-law are left out, so output_format treats such input
// like a lossy codec and prefers float for it.
bool is_pcm(int sub) {
  return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 ||
         sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32;
}

// 0 stands for "as the input" and leaves the choice to output_format.
int subtype_of(sample_bits b) {
  switch (b) {
    case sample_bits::pcm16: return SF_FORMAT_PCM_16;
    case sample_bits::pcm24: return SF_FORMAT_PCM_24;
    case sample_bits::float32: return SF_FORMAT_FLOAT;
    case sample_bits::input: break;
  }
  return 0;
}

const char* bits_text(sample_bits b) {
  switch (b) {
    case sample_bits::pcm16: return "16-bit";
    case sample_bits::pcm24: return "24-bit";
    case sample_bits::float32: return "32-bit float";
    case sample_bits::input: break;
  }
  return "the input's";
}

std::string major_name(int major) {
  SF_FORMAT_INFO info{};
  info.format = major;
  return sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name ? info.name
                                                                                         : "this format";
}

// Whether the major format holds the subtype at all (any rate, stereo).
bool holds(int major, int sub) {
  // The rate and channel count are only a probe that passes for common formats; output_format
  // checks again with the real ones.
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = major | sub;
  return sf_format_check(&info) != 0;
}

}  // namespace

// Only the exact spellings count, and *out is left alone when none matches.
bool parse_bits(const std::string& text, sample_bits* out) {
  if (text == "16") *out = sample_bits::pcm16;
  else if (text == "24") *out = sample_bits::pcm24;
  else if (text == "32f") *out = sample_bits::float32;
  else return false;
  return true;
}

bool output_major_for(const std::string& path, sample_bits bits, int* major, std::string* error) {
  const std::string ext = extension_of(path);
  *major = 0;
  // Success with *major still 0 means the path names no format and the input's container is to be
  // kept. The bits are not checked here in that case, as the container isn't known yet.
  if (ext.empty()) return true;
  *major = major_of_extension(ext);
  if (*major == 0) {
    *error = path + ": libsndfile cannot write \"." + ext +
             "\" files; name the output .wav, .flac, .aiff, .aif, .ogg or .oga";
    return false;
  }
  if (bits == sample_bits::input) return true;
  if (*major == SF_FORMAT_OGG) {
    *error = path + ": --bits does not apply to Ogg Vorbis, which stores no sample format";
    return false;
  }
  if (!holds(*major, subtype_of(bits))) {
    *error = path + ": " + major_name(*major) + " cannot hold " + bits_text(bits) + " samples";
    return false;
  }
  return true;
}

bool output_format(const std::string& path, int input_format, sample_bits bits, int channels,
                   int sample_rate, int* format, std::string* error) {
  int major = 0;
  if (!output_major_for(path, bits, &major, error)) return false;
  // No extension: stay in the input's container.
  if (major == 0) major = input_format & SF_FORMAT_TYPEMASK;
  const int in_sub = input_format & SF_FORMAT_SUBMASK;
  int sub = subtype_of(bits);
  if (major == SF_FORMAT_OGG) {
    // Keep the input's codec when it was Ogg already (Vorbis or Opus), else Vorbis.
    sub = (input_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG ? in_sub : SF_FORMAT_VORBIS;
  } else if (sub == 0) {
    // PCM input keeps its width where the container can hold it, otherwise it becomes 24-bit.
    // Other input prefers float, then 24-bit, then 16-bit. So 16-bit WAV to .flac stays 16-bit,
    // while 32-bit or float WAV to .flac becomes 24-bit, as FLAC holds neither.
    if (is_pcm(in_sub) && holds(major, in_sub)) sub = in_sub;
    else if (is_pcm(in_sub) && holds(major, SF_FORMAT_PCM_24)) sub = SF_FORMAT_PCM_24;
    else if (holds(major, SF_FORMAT_FLOAT)) sub = SF_FORMAT_FLOAT;
    else if (holds(major, SF_FORMAT_PCM_24)) sub = SF_FORMAT_PCM_24;
    else sub = SF_FORMAT_PCM_16;
  }
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = major | sub;
  if (!sf_format_check(&info)) {
    *error = path + ": libsndfile cannot write " + format_name(major | sub) + " with " +
             std::to_string(channels) + " channels at " + std::to_string(sample_rate) + " Hz";
    return false;
  }
  *format = major | sub;
  return true;
}

// Fills *out only once every check has passed, so a failed read leaves it as it was. A file with
// no frames succeeds with empty channels.
bool read_audio(const std::string& path, audio_data* out, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": no such file";
    return false;
  }
  // Tested before opening, because opening a pipe could block; stat follows links, so a link to a
  // regular file passes.
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // libsndfile expects a zeroed format when opening for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = path + ": cannot read as audio (" + sf_strerror(nullptr) + ")";
    return false;
  }
  if (info.channels < 1 || info.channels > 2) {
    *error = path + ": has " + std::to_string(info.channels) +
             " channels; only mono and stereo files can be rendered";
    sf_close(f);
    return false;
  }
  if (info.samplerate <= 0) {
    *error = path + ": has no valid sample rate";
    sf_close(f);
    return false;
  }
  const size_t frames = info.frames > 0 ? size_t(info.frames) : 0;
  std::vector<float> interleaved(frames * size_t(info.channels));
  sf_count_t got = frames ? sf_readf_float(f, interleaved.data(), sf_count_t(frames)) : 0;
  sf_close(f);
  // The negative case comes first, since the cast would turn it into a huge count. A short read
  // fails rather than returning audio padded with silence.
  if (got < 0 || size_t(got) != frames) {
    *error = path + ": the file ends early (read " + std::to_string(got) + " of " +
             std::to_string(frames) + " frames)";
    return false;
  }
  out->sample_rate = info.samplerate;
  out->format = info.format;
  // Frames are interleaved: in stereo, the right sample of frame 3 sits at 3 * 2 + 1 = 7.
  out->channels.assign(size_t(info.channels), std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < info.channels; ++c)
      out->channels[size_t(c)][i] = interleaved[i * size_t(info.channels) + size_t(c)];
  return true;
}

// Writes beside the target and renames at the end, so a failed write leaves an existing file at
// path untouched. Every channel must hold at least data.frames() samples.
bool write_audio(const std::string& path, const audio_data& data, uint64_t* clipped,
                 std::string* error) {
  const int channels = int(data.channels.size());
  SF_INFO info{};
  info.samplerate = int(data.sample_rate);
  info.channels = channels;
  info.format = data.format;
  if (!sf_format_check(&info)) {
    *error = path + ": libsndfile cannot write " + format_name(data.format) + " with " +
             std::to_string(channels) + " channels at " + std::to_string(info.samplerate) + " Hz";
    return false;
  }
  const std::string tmp = path + ".partial";
  SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
  if (!f) {
    *error = path + ": cannot write (" + sf_strerror(nullptr) + ")";
    return false;
  }
  // Without clipping, libsndfile wraps an over-full-scale float into a fixed-point
  // word, which turns a loud peak into a full-scale click of the opposite sign.
  if (has_full_scale(data.format)) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (is_float_subtype(data.format)) sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  // The PEAK chunk carries the time of writing, so two identical renders would differ
  // in their bytes; without it, a render can be checked against another with cmp.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

  const size_t frames = data.frames();
  uint64_t over = 0;
  constexpr size_t kChunk = 8192;
  std::vector<float> interleaved(kChunk * size_t(channels));
  bool ok = true;
  for (size_t pos = 0; pos < frames && ok; pos += kChunk) {
    // The last block may be short: 20000 frames go out as 8192, 8192 and 3616.
    size_t n = std::min(kChunk, frames - pos);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) {
        float v = data.channels[size_t(c)][pos + i];
        // Counts samples, not frames, and exactly 1.0 is still in range. The value is passed on
        // unchanged; the limiting is left to libsndfile.
        if (std::fabs(v) > 1.0f) ++over;
        interleaved[i * size_t(channels) + size_t(c)] = v;
      }
    ok = sf_writef_float(f, interleaved.data(), sf_count_t(n)) == sf_count_t(n);
  }
  // The message must be fetched before sf_close frees the handle.
  if (!ok) *error = path + ": write failed (" + sf_strerror(f) + ")";
  // The close comes first in the condition so that it runs after a failed write too; "&& ok" keeps
  // the earlier message.
  if (sf_close(f) != 0 && ok) {
    ok = false;
    *error = path + ": write failed on close";
  }
  // Only after the close is the file complete, as closing can still flush data and update the
  // header.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = path + ": cannot move the finished file into place";
  }
  if (!ok) unlink(tmp.c_str());
  // Float and lossy formats report 0 even when samples exceeded 1.0.
  if (clipped) *clipped = has_full_scale(data.format) ? over : 0;
  return ok;
}

// Compares device and inode, so different spellings and links to one file match. A path that
// doesn't exist, such as a new output, matches nothing.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string format_name(int format) {
  // The library names one half at a time, so container and encoding are looked up separately, each
  // with its own fallback.
  SF_FORMAT_INFO major{}, sub{};
  major.format = format & SF_FORMAT_TYPEMASK;
  sub.format = format & SF_FORMAT_SUBMASK;
  std::string m = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof(major)) == 0 && major.name
                      ? major.name : "unknown format";
  std::string s = sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof(sub)) == 0 && sub.name
                      ? sub.name : "unknown encoding";
  return m + ", " + s;
}

}  // namespace tg::render
