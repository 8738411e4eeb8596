// The LV2 frame: the same bindings as the CLAP frame, seen by an LV2 host. A binding's
// values, their clamping and their push to the engine are binding.h's; what is LV2's own
// lives here: the descriptor, the ports, and reading the control ports at each run.
//
// A build of a binding as an LV2 plug-in includes this header before the binding, so
// the binding's entry line exports `lv2_descriptor` instead of `clap_entry`.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "frame/binding.h"
#include "frame/lv2_ports.h"

namespace tg::lv2 {

// The engine's block capacity when the host names no bufsz:maxBlockLength, and the most
// it is given whatever the host names; longer runs are cut into blocks of the capacity.
inline constexpr int32_t kDefaultCapacity = 4096;
inline constexpr int32_t kMaxCapacity = 16384;

// The host's bufsz:maxBlockLength, or 0 when it gives none (or one that is not a
// positive integer).
inline int64_t max_block_length(const LV2_Feature* const* features) {
  const LV2_URID_Map* map = nullptr;
  const LV2_Options_Option* options = nullptr;
  for (const LV2_Feature* const* f = features; f && *f; ++f) {
    if (!(*f)->URI) continue;
    if (std::strcmp((*f)->URI, LV2_URID__map) == 0)
      map = static_cast<const LV2_URID_Map*>((*f)->data);
    else if (std::strcmp((*f)->URI, LV2_OPTIONS__options) == 0)
      options = static_cast<const LV2_Options_Option*>((*f)->data);
  }
  if (!map || !map->map || !options) return 0;
  const LV2_URID key = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
  const LV2_URID atom_int = map->map(map->handle, LV2_ATOM__Int);
  const LV2_URID atom_long = map->map(map->handle, LV2_ATOM__Long);
  for (const LV2_Options_Option* o = options; o->key || o->value; ++o) {
    if (o->key != key || !o->value) continue;
    if (o->type == atom_int && o->size == sizeof(int32_t))
      return *static_cast<const int32_t*>(o->value);
    if (o->type == atom_long && o->size == sizeof(int64_t))
      return *static_cast<const int64_t*>(o->value);
  }
  return 0;
}

inline int32_t capacity_for(int64_t max_block) {
  if (max_block <= 0) return kDefaultCapacity;
  return frame::block_capacity(uint32_t(std::min<int64_t>(max_block, kMaxCapacity)));
}

template <class B>
struct lv2_instance {
  static constexpr uint32_t n_params = frame::param_count<B>;

  typename B::engine* engine = nullptr;
  int32_t sample_rate = 0;
  int32_t capacity = 0;
  std::atomic<double> values[n_params] = {};
  std::atomic<int32_t> params_dirty{0};
  typename frame::extra_of<B>::type extra{};
  bool fresh = false;  // the engine has not run since it was made
  const float* audio_in[2] = {};
  float* audio_out[2] = {};
  const float* controls[n_params] = {};
  float last_read[n_params] = {};  // each control port's value as last read
  float* latency = nullptr;
};

template <class B>
class lv2_frame {
 public:
  using instance = lv2_instance<B>;
  static constexpr uint32_t n_params = instance::n_params;

 private:
  static instance* self(LV2_Handle h) { return static_cast<instance*>(h); }

  static LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle_path,
                                const LV2_Feature* const* features) {
    tell_bundle<B>(bundle_path);
    instance* in = new (std::nothrow) instance();
    if (!in) return nullptr;
    frame::store_defaults<B>(*in);
    for (uint32_t i = 0; i < n_params; ++i) in->last_read[i] = float(B::params[i].default_value);
    in->sample_rate = frame::engine_rate(rate);
    in->capacity = capacity_for(max_block_length(features));
    // The engine is made and given the defaults here, so a rate the engine refuses, or a
    // plug-in that cannot start (no preset found), fails at instantiation where the
    // host can say so, rather than running silent.
    in->engine = B::create(in->sample_rate, in->capacity);
    if (!in->engine) {
      delete in;
      return nullptr;
    }
    if constexpr (frame::has_extra<B>) B::on_activate(in->extra);
    if (frame::push_values<B>(*in) != 0) {
      B::destroy(in->engine);
      delete in;
      return nullptr;
    }
    in->fresh = true;
    return in;
  }

  static void connect_port(LV2_Handle h, uint32_t port, void* data) {
    instance* in = self(h);
    if (port == kInLeft || port == kInRight)
      in->audio_in[port - kInLeft] = static_cast<const float*>(data);
    else if (port == kOutLeft || port == kOutRight)
      in->audio_out[port - kOutLeft] = static_cast<float*>(data);
    else if (port >= kFirstControl && port < kFirstControl + n_params)
      in->controls[port - kFirstControl] = static_cast<const float*>(data);
    else if (frame::has_latency<B> && port == latency_port<B>)
      in->latency = static_cast<float*>(data);
  }

  // A fresh engine for every activation but the first, so each one starts from silence.
  // Should the new engine fail to come, the old one plays on rather than none.
  static void activate(LV2_Handle h) {
    instance* in = self(h);
    if (in->fresh) return;
    typename B::engine* e = B::create(in->sample_rate, in->capacity);
    if (!e) return;
    B::destroy(in->engine);
    in->engine = e;
    if constexpr (frame::has_extra<B>) B::on_activate(in->extra);
    frame::push_values<B>(*in);
    in->params_dirty.store(0, std::memory_order_relaxed);
    in->fresh = true;
  }

  static void deactivate(LV2_Handle) {}

  static void cleanup(LV2_Handle h) {
    instance* in = self(h);
    if (in->engine) B::destroy(in->engine);
    delete in;
  }

  // The control ports, read once at the start of a run: a port whose value differs from
  // the one last read is stored as a parameter value would be from any host (clamped,
  // one push for the whole run). A value that is not finite is ignored and the stored
  // one kept.
  static void read_controls(instance* in) {
    for (uint32_t i = 0; i < n_params; ++i) {
      const float* p = in->controls[i];
      if (!p) continue;
      const float v = *p;
      if (!std::isfinite(v) || v == in->last_read[i]) continue;
      in->last_read[i] = v;
      frame::store_value<B>(*in, i, double(v));
    }
  }

  static void silence(float* out, uint32_t offset, uint32_t n) {
    if (out) std::memset(out + offset, 0, sizeof(float) * n);
  }

  static void run(LV2_Handle h, uint32_t n) {
    instance* in = self(h);
    in->fresh = false;
    read_controls(in);
    frame::push_if_dirty<B>(*in);
    if constexpr (frame::has_latency<B>)
      if (in->latency) *in->latency = float(B::latency(in->sample_rate));
    float* out_l = in->audio_out[0];
    float* out_r = in->audio_out[1];
    const float* in_l = in->audio_in[0];
    const float* in_r = in->audio_in[1];
    if (n == 0 || !out_l) return;
    if (!in_l) {
      silence(out_l, 0, n);
      silence(out_r, 0, n);
      return;
    }
    const uint32_t cap = uint32_t(in->capacity);
    for (uint32_t off = 0; off < n;) {
      const uint32_t k = std::min(n - off, cap);
      // A block the engine refuses plays as silence, not as whatever the buffer held.
      if (B::process(in->engine, in_l + off, in_r ? in_r + off : nullptr, out_l + off,
                     out_r ? out_r + off : nullptr, int32_t(k)) != 0) {
        silence(out_l, off, k);
        silence(out_r, off, k);
      }
      off += k;
    }
  }

  static const void* extension_data(const char*) { return nullptr; }

 public:
  static constexpr LV2_Descriptor descriptor = {uri<B>::value.data(), &instantiate,
                                                &connect_port,        &activate,
                                                &run,                 &deactivate,
                                                &cleanup,             &extension_data};
};

}  // namespace tg::lv2

// Instantiates the LV2 frame for a binding and exports it as `lv2_descriptor`.
#define TG_LV2_ENTRY(Binding)                                                          \
  extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor( \
      uint32_t index) {                                                                 \
    return index == 0 ? &tg::lv2::lv2_frame<Binding>::descriptor : nullptr;                 \
  }

#undef TG_PLUGIN_ENTRY
#define TG_PLUGIN_ENTRY(Binding) TG_LV2_ENTRY(Binding)
