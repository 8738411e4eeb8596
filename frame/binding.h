// What a binding supplies and what every plug-in format does with it: the parameter
// rows, the pending values and their push to the engine. The CLAP frame (frame.h) and
// the LV2 frame (lv2_frame.h) both build on this, so a value is clamped, stored and
// handed to the engine by the same rules whichever host drives the plug-in.
//
// The instance types of both frames have the members these functions use:
//   typename B::engine* engine;  std::atomic<double> values[n];
//   std::atomic<int32_t> params_dirty;  typename extra_of<B>::type extra;
#pragma once

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <iterator>

#include "frame/clap_abi.h"
#include "frame/param_text.h"

namespace tg::frame {

struct param_def {
  const char* name;
  double min_value;
  double max_value;
  double default_value;
  uint32_t flags;
};

inline constexpr uint32_t kAutomatable = CLAP_PARAM_IS_AUTOMATABLE;
inline constexpr uint32_t kSteppedAutomatable = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE;

inline constexpr const char* kVendor = "Vivudaved Ovavo";
inline constexpr const char* kUrl = "https://tollgrave.audio";
inline constexpr const char* kVersion = "0.1.0";

// A tail computed in double: below 0 gives 0, above INT32_MAX (CLAP's "infinite") gives
// INT32_MAX, otherwise truncation toward zero.
inline uint32_t tail_from_double(double samples) {
  if (!(samples > 0.0)) return 0;
  if (samples > 2147483647.0) return 2147483647u;
  return uint32_t(samples);
}

// The block capacity handed to the engine: the host's maximum rounded up to a multiple
// of 8, at least 64.
inline int32_t block_capacity(uint32_t max_frames_count) {
  uint32_t m = (max_frames_count + 7u) & ~7u;
  int32_t s = int32_t(m);
  return s < 64 ? 64 : s;
}

// The host's rate truncated toward zero; rates outside int32 (or NaN) give 0, which
// engines refuse.
inline int32_t engine_rate(double sample_rate) {
  return (sample_rate >= 1.0 && sample_rate < 2147483648.0) ? int32_t(sample_rate) : 0;
}

struct no_extra {};

template <class B>
concept has_extra = requires { typename B::extra; };
template <class B>
concept has_tail = requires(int32_t sr, const double* v) {
  { B::tail(sr, v) } -> std::convertible_to<uint32_t>;
};

template <class B>
concept has_latency = requires(int32_t sr) {
  { B::latency(sr) } -> std::convertible_to<uint32_t>;
};

template <class B>
struct extra_of {
  using type = no_extra;
};
template <has_extra B>
struct extra_of<B> {
  using type = typename B::extra;
};

template <class B>
inline constexpr uint32_t param_count = uint32_t(std::size(B::params));

// Every row's default, then the binding's own start.
template <class B, class I>
void store_defaults(I& in) {
  for (uint32_t i = 0; i < param_count<B>; ++i)
    in.values[i].store(B::params[i].default_value, std::memory_order_relaxed);
  if constexpr (has_extra<B>) B::on_init(in.extra);
}

// One value from the host for parameter `id`: clamped to its row and stored, raising
// params_dirty. An id outside the table, or a value that is not a number, keeps what is
// stored; false then.
template <class B, class I>
bool store_value(I& in, uint32_t id, double v) {
  if (id > param_count<B> - 1) return false;
  if (std::isnan(v)) return false;
  const param_def& row = B::params[id];
  v = v < row.min_value ? row.min_value : v;
  v = v > row.max_value ? row.max_value : v;
  in.values[id].store(v, std::memory_order_relaxed);
  in.params_dirty.store(1, std::memory_order_relaxed);
  if constexpr (has_extra<B>) B::on_param_event(in.extra, id);
  return true;
}

// A whole set of values replacing the stored ones at once (a state or a preset load):
// each clamped to its row, the binding told, the engine told through params_dirty.
template <class B, class I>
void replace_values(I& in, const double* v) {
  for (uint32_t i = 0; i < param_count<B>; ++i) {
    const param_def& row = B::params[i];
    double x = v[i] < row.min_value ? row.min_value : v[i];
    x = x > row.max_value ? row.max_value : x;
    in.values[i].store(x, std::memory_order_relaxed);
  }
  if constexpr (has_extra<B>) B::on_state_load(in.extra);
  in.params_dirty.store(1, std::memory_order_relaxed);
}

template <class B, class I>
void snapshot(const I& in, double* out) {
  for (uint32_t i = 0; i < param_count<B>; ++i)
    out[i] = in.values[i].load(std::memory_order_relaxed);
}

// All current values through the binding's apply to the engine; 0 without an engine.
template <class B, class I>
int push_values(I& in) {
  if (!in.engine) return 0;
  double v[param_count<B>];
  snapshot<B>(in, v);
  if constexpr (has_extra<B>)
    return B::apply(in.engine, v, in.extra);
  else
    return B::apply(in.engine, v);
}

// The push at the start of a block: at most once, only when something changed. A
// rejected push is not retried; the engine keeps its previous settings.
template <class B, class I>
void push_if_dirty(I& in) {
  if (in.params_dirty.load(std::memory_order_relaxed)) {
    in.params_dirty.store(0, std::memory_order_relaxed);
    push_values<B>(in);
  }
}

}  // namespace tg::frame

// The entry line at the end of every binding. A CLAP build exports `clap_entry`; a
// build that includes another format's frame first defines this to that format's entry.
#ifndef TG_PLUGIN_ENTRY
#define TG_PLUGIN_ENTRY(Binding) TG_CLAP_ENTRY(Binding)
#endif
