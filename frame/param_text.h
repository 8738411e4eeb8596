// Parameter value texts as data: one rule per parameter, run forwards (value to the text
// a host shows) and backwards (a typed text to a value). Keeping both directions on one
// rule is what makes "40 %" read back as 0.4 and "Tape" as its choice index.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tg::frame {

// Stepped values become integers as value + 0.5 truncated toward zero; out-of-range and
// NaN inputs saturate instead of being undefined behaviour.
inline int32_t stepped(double v) {
  if (!(v == v)) return 0;
  double r = std::trunc(v + 0.5);
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return int32_t(r);
}

// Truncation toward zero to an unsigned 64-bit integer, saturating (NaN and negatives give 0).
inline uint64_t truncated_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(v);
}

struct text_rule {
  enum class arg : uint8_t {
    real,        // format applied to value * mul / div
    rounded,     // format applied to stepped(value) as an int
    unsigned64,  // format applied to truncated_u64(value)
    choice,      // the name at index stepped(value), clamped to the list
  };

  arg kind = arg::real;
  const char* format = "%.3f";
  double mul = 1.0;
  double div = 1.0;
  // A second format, used from `threshold` upwards (a NaN value takes the first).
  double threshold = std::numeric_limits<double>::infinity();
  const char* format_hi = nullptr;
  double mul_hi = 1.0;
  double div_hi = 1.0;
  const char* const* choices = nullptr;
  int n_choices = 0;
};

// Constructors that read like the tables they come from.
constexpr text_rule fmt(const char* f, double mul = 1.0, double div = 1.0) {
  text_rule r;
  r.format = f;
  r.mul = mul;
  r.div = div;
  return r;
}
constexpr text_rule percent(const char* f = "%.0f %%") { return fmt(f, 100.0); }
constexpr text_rule rounded(const char* f) {
  text_rule r;
  r.kind = text_rule::arg::rounded;
  r.format = f;
  return r;
}
constexpr text_rule unsigned64(const char* f) {
  text_rule r;
  r.kind = text_rule::arg::unsigned64;
  r.format = f;
  return r;
}
template <int N>
constexpr text_rule choice(const char* const (&names)[N]) {
  text_rule r;
  r.kind = text_rule::arg::choice;
  r.format = "%s";
  r.choices = names;
  r.n_choices = N;
  return r;
}
constexpr text_rule split(text_rule lo, double threshold, const char* f_hi, double mul_hi,
                          double div_hi) {
  lo.threshold = threshold;
  lo.format_hi = f_hi;
  lo.mul_hi = mul_hi;
  lo.div_hi = div_hi;
  return lo;
}

namespace detail {

// The literal text after a format's one conversion, "%%" read as "%", trimmed: the unit
// a typed text may carry ("kHz", "%", "dB", "x").
inline void unit_of(const char* format, char* out, size_t cap) {
  const char* p = format;
  // Skip to the end of the first real conversion.
  while (*p) {
    if (p[0] == '%' && p[1] == '%') {
      p += 2;
      continue;
    }
    if (*p == '%') {
      ++p;
      while (*p && !std::isalpha(static_cast<unsigned char>(*p))) ++p;
      while (*p == 'l' || *p == 'h') ++p;
      if (*p) ++p;
      break;
    }
    ++p;
  }
  size_t n = 0;
  for (; *p && n + 1 < cap; ++p) {
    if (p[0] == '%' && p[1] == '%') ++p;
    out[n++] = *p;
  }
  out[n] = 0;
  // trim
  size_t b = 0;
  while (out[b] == ' ') ++b;
  size_t e = std::strlen(out);
  while (e > b && out[e - 1] == ' ') --e;
  std::memmove(out, out + b, e - b);
  out[e - b] = 0;
}

inline bool same_text(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == 0 && *b == 0;
}

// A copy of `s` without leading and trailing white space.
inline void trimmed(const char* s, char* out, size_t cap) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  size_t n = 0;
  for (; s[n] && n + 1 < cap; ++n) out[n] = s[n];
  while (n > 0 && std::isspace(static_cast<unsigned char>(out[n - 1]))) --n;
  out[n] = 0;
}

}  // namespace detail

// Formats `value` (unclamped, as the host gave it) with printf truncation to `cap`.
inline void value_to_text(const text_rule& r, double value, char* buf, uint32_t cap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  switch (r.kind) {
    case text_rule::arg::choice: {
      int32_t i = stepped(value);
      if (i < 0) i = 0;
      if (i > r.n_choices - 1) i = r.n_choices - 1;
      std::snprintf(buf, cap, "%s", r.choices[i]);
      return;
    }
    case text_rule::arg::rounded:
      std::snprintf(buf, cap, r.format, stepped(value));
      return;
    case text_rule::arg::unsigned64:
      std::snprintf(buf, cap, r.format, static_cast<unsigned long>(truncated_u64(value)));
      return;
    case text_rule::arg::real:
      if (r.format_hi && value >= r.threshold)
        std::snprintf(buf, cap, r.format_hi, value * r.mul_hi / r.div_hi);
      else
        std::snprintf(buf, cap, r.format, value * r.mul / r.div);
      return;
  }
#pragma GCC diagnostic pop
}

// Reads a typed text back: a choice name (any case), or a leading number with the display
// scale undone; the unit after the number is optional. False when the text has neither,
// or names a number that is not finite.
inline bool text_to_value(const text_rule& r, const char* text, double* out) {
  if (!text || !out) return false;
  char t[256];
  detail::trimmed(text, t, sizeof t);
  if (r.kind == text_rule::arg::choice) {
    for (int i = 0; i < r.n_choices; ++i) {
      if (detail::same_text(t, r.choices[i])) {
        *out = double(i);
        return true;
      }
    }
  }
  char* end = nullptr;
  double v = std::strtod(t, &end);
  if (end == t || !std::isfinite(v)) return false;
  if (r.kind == text_rule::arg::real) {
    char rest[64], unit_hi[64];
    detail::trimmed(end, rest, sizeof rest);
    if (r.format_hi) {
      detail::unit_of(r.format_hi, unit_hi, sizeof unit_hi);
      if (unit_hi[0] && detail::same_text(rest, unit_hi)) {
        *out = v * r.div_hi / r.mul_hi;
        return true;
      }
    }
    v = v * r.div / r.mul;
  }
  *out = v;
  return true;
}

}  // namespace tg::frame
