// How a binding looks to an LV2 host: its URI and the order of its ports. The LV2 frame
// and the Turtle generator both read these, so the code and the metadata cannot drift
// apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame/binding.h"

namespace tg::lv2 {

// Ports 0 to 3 are the stereo audio pair, then one control input per parameter in id
// order, then (for a binding that reports a delay) the latency output.
inline constexpr uint32_t kInLeft = 0, kInRight = 1, kOutLeft = 2, kOutRight = 3;
inline constexpr uint32_t kFirstControl = 4;

template <class B>
inline constexpr uint32_t latency_port = kFirstControl + frame::param_count<B>;

template <class B>
inline constexpr uint32_t port_count = latency_port<B> + (frame::has_latency<B> ? 1u : 0u);

inline constexpr char kUriBase[] = "https://tollgrave.audio/plugins/";

// The plug-in's short name: what follows the last '.' of its CLAP id
// ("audio.tollgrave.bloom" gives "bloom").
constexpr const char* short_name(const char* id) {
  const char* s = id;
  for (const char* p = id; *p; ++p)
    if (*p == '.') s = p + 1;
  return s;
}

constexpr size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The URI as a static NUL-terminated array, built at compile time from the id.
template <class B>
struct uri {
  static constexpr size_t base = sizeof kUriBase - 1;
  static constexpr size_t size = base + length(short_name(B::id)) + 1;
  static constexpr std::array<char, size> make() {
    std::array<char, size> a{};
    for (size_t i = 0; i < base; ++i) a[i] = kUriBase[i];
    const char* s = short_name(B::id);
    for (size_t i = 0; s[i]; ++i) a[base + i] = s[i];
    a[size - 1] = '\0';
    return a;
  }
  static constexpr std::array<char, size> value = make();
};

// The editor's URI: the plug-in's with "#ui" after it.
template <class B>
struct ui_uri {
  static constexpr size_t size = uri<B>::size + 3;
  static constexpr std::array<char, size> make() {
    std::array<char, size> a{};
    for (size_t i = 0; i + 1 < uri<B>::size; ++i) a[i] = uri<B>::value[i];
    const char tail[] = "#ui";
    for (size_t i = 0; i < 3; ++i) a[uri<B>::size - 1 + i] = tail[i];
    a[size - 1] = '\0';
    return a;
  }
  static constexpr std::array<char, size> value = make();
};

// A port symbol from a parameter name: lower case, every run of other characters one
// underscore ("SP Sample Rate" gives "sp_sample_rate"), never starting with a digit.
inline std::string port_symbol(const char* name) {
  std::string s;
  bool gap = false;
  for (const char* p = name; *p; ++p) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = !s.empty();
      continue;
    }
    if (gap) s += '_';
    gap = false;
    s += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) s = "p_" + s;
  return s;
}

// The preset folder of a binding that has one sits inside the bundle; a binding finds
// it from a path whose directory part is the bundle.
template <class B>
void tell_bundle(const char* bundle_path) {
  if constexpr (requires { B::on_entry_init(bundle_path); }) {
    char dir[1024];
    const size_t n = bundle_path ? std::strlen(bundle_path) : 0;
    if (n == 0 || n + 2 > sizeof dir) {
      B::on_entry_init(nullptr);
      return;
    }
    std::memcpy(dir, bundle_path, n + 1);
    if (dir[n - 1] != '/') std::memcpy(dir + n, "/", 2);
    B::on_entry_init(dir);
  }
}

}  // namespace tg::lv2
