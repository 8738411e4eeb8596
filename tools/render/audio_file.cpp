#include "tools/render/audio_file.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace tg::render {

namespace {

bool is_float_subtype(int format) {
  int sub = format & SF_FORMAT_SUBMASK;
  return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

// Lossy codecs take floats as they come; only fixed-point words have a full scale.
bool has_full_scale(int format) {
  int sub = format & SF_FORMAT_SUBMASK;
  switch (sub) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24: case SF_FORMAT_PCM_32: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool read_audio(const std::string& path, audio_data* out, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": no such file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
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
  if (got < 0 || size_t(got) != frames) {
    *error = path + ": the file ends early (read " + std::to_string(got) + " of " +
             std::to_string(frames) + " frames)";
    return false;
  }
  out->sample_rate = info.samplerate;
  out->format = info.format;
  out->channels.assign(size_t(info.channels), std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < info.channels; ++c)
      out->channels[size_t(c)][i] = interleaved[i * size_t(info.channels) + size_t(c)];
  return true;
}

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
    size_t n = std::min(kChunk, frames - pos);
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) {
        float v = data.channels[size_t(c)][pos + i];
        if (std::fabs(v) > 1.0f) ++over;
        interleaved[i * size_t(channels) + size_t(c)] = v;
      }
    ok = sf_writef_float(f, interleaved.data(), sf_count_t(n)) == sf_count_t(n);
  }
  if (!ok) *error = path + ": write failed (" + sf_strerror(f) + ")";
  if (sf_close(f) != 0 && ok) {
    ok = false;
    *error = path + ": write failed on close";
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = path + ": cannot move the finished file into place";
  }
  if (!ok) unlink(tmp.c_str());
  if (clipped) *clipped = has_full_scale(data.format) ? over : 0;
  return ok;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string format_name(int format) {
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
