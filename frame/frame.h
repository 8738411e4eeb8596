// The plug-in frame: everything CLAP, written once and instantiated with a binding.
//
// A binding is a struct of static members that reads like its plug-in's tables:
//
//   using engine = tg_color;                          // the engine's handle type
//   static constexpr const char* id, * name, * description;
//   static constexpr const char* features[] = {"audio-effect", ..., "stereo", nullptr};
//   static constexpr char state_letter = 'G';         // state magic "TG" letter "1"
//   static constexpr param_def params[] = {...};      // id = row index
//   static constexpr text_rule texts[] = {...};       // one value-text rule per id
//   static engine* create(int32_t sample_rate, int32_t capacity);   // functions, or
//   static void destroy(engine*);                                    // constexpr pointers
//   static int process(engine*, const float* in_l, const float* in_r, // to the engine's own
//                      float* out_l, float* out_r, int32_t frames);   // any frames >= 1
//   static int apply(engine*, const double* values);  // fill the settings block, call set
//
// Optional members, detected by the frame:
//   static uint32_t tail(int32_t sample_rate, const double* values);  // offers "clap.tail"
//   static uint32_t latency(int32_t sample_rate);     // offers "clap.latency"
//   struct extra { ... };             // further per-instance fields; then apply takes
//                                     // (engine*, const double* values, extra&)
//   static void on_entry_init(const char* plugin_path);
//   static void on_init(extra&);                  // after the defaults are stored
//   static void on_activate(extra&);              // just before activation's apply
//   static void on_param_event(extra&, clap_id);  // every accepted parameter event
//   static void on_state_load(extra&);            // every successful state load and
//                                                 // preset load
//   static constexpr preset<N> presets[] = {...}; // a factory bank: offers preset
//                                                 // discovery and "clap.preset-load"
//
// Threads: the extra fields are touched from the main thread (init, activation, state
// load) and the audio thread (events, apply in process), so a binding keeps them atomic.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "frame/binding.h"
#include "frame/clap_abi.h"
#include "frame/gui.h"
#include "frame/param_text.h"
#include "frame/preset_bank.h"

namespace tg::frame {

static_assert(std::endian::native == std::endian::little, "state blobs are little-endian");

template <class B>
struct plugin_instance {
  static constexpr uint32_t n_params = uint32_t(std::size(B::params));

  clap_plugin_t plugin;
  typename B::engine* engine = nullptr;
  int32_t sample_rate = 0;
  std::atomic<double> values[n_params] = {};
  std::atomic<int32_t> params_dirty{0};
  typename extra_of<B>::type extra{};
  std::atomic<bool> active{false};
  const clap_host_t* host = nullptr;
  const clap_host_params_t* host_params = nullptr;
  gui_link gui;
};

}  // namespace tg::frame

#include "frame/gui_ext.h"

namespace tg::frame {

template <class B>
struct preset_support;  // frame/preset_discovery.h

template <class B>
class frame {
 public:
  using instance = plugin_instance<B>;
  static constexpr uint32_t n_params = instance::n_params;
  static_assert(std::size(B::texts) == n_params, "one text rule per parameter");

 private:
  static instance* self(const clap_plugin_t* p) { return static_cast<instance*>(p->plugin_data); }

  static void snapshot(const instance* in, double* out) { tg::frame::snapshot<B>(*in, out); }

  // ---- entry and factory ----
  static bool entry_init(const char* plugin_path) {
    gui_ext<B>::entry_init();
    if constexpr (requires { B::on_entry_init(plugin_path); }) B::on_entry_init(plugin_path);
    return true;
  }
  static void entry_deinit() {}
  static const void* entry_get_factory(const char* factory_id) {
    if (!factory_id) return nullptr;
    if constexpr (has_presets<B>)
      if (const void* f = preset_support<B>::factory_for(factory_id)) return f;
    if (std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) != 0) return nullptr;
    return &factory;
  }
  static uint32_t factory_count(const clap_plugin_factory_t*) { return 1; }
  static const clap_plugin_descriptor_t* factory_desc(const clap_plugin_factory_t*, uint32_t i) {
    return i == 0 ? &desc : nullptr;
  }
  static const clap_plugin_t* factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                             const char* plugin_id) {
    if (!plugin_id || std::strcmp(plugin_id, desc.id) != 0) return nullptr;
    instance* in = new (std::nothrow) instance();
    if (!in) return nullptr;
    in->plugin = clap_plugin_t{&desc,        in,          &init,           &destroy,
                               &activate,    &deactivate, &start_processing, &stop_processing,
                               &reset,       &process,    &get_extension,  &on_main_thread};
    in->host = host;
    return &in->plugin;
  }

  // ---- plug-in ----
  static bool init(const clap_plugin_t* p) {
    instance* in = self(p);
    store_defaults<B>(*in);
    // Told after every state load that the values changed; a host without the
    // extension is simply not told.
    if (in->host && in->host->get_extension)
      in->host_params =
          static_cast<const clap_host_params_t*>(in->host->get_extension(in->host, CLAP_EXT_PARAMS));
    return true;
  }

  static void destroy(const clap_plugin_t* p) {
    instance* in = self(p);
    gui_ext<B>::close(in);
    if (in->engine) B::destroy(in->engine);
    delete in;
  }

  static int apply_params(instance* in) { return push_values<B>(*in); }

  static bool activate(const clap_plugin_t* p, double sample_rate, uint32_t, uint32_t max_frames) {
    instance* in = self(p);
    if (in->engine) {
      B::destroy(in->engine);
      in->engine = nullptr;
    }
    in->active.store(false, std::memory_order_release);
    in->sample_rate = engine_rate(sample_rate);
    in->engine = B::create(in->sample_rate, block_capacity(max_frames));
    if (!in->engine) return false;
    if constexpr (has_extra<B>) B::on_activate(in->extra);
    // Only an activation the host sees succeed hands the engine to the audio thread; after
    // a refused one, flush keeps pushing at once, as it does while inactive.
    const bool ok = apply_params(in) == 0;
    in->active.store(ok, std::memory_order_release);
    return ok;
  }

  static void deactivate(const clap_plugin_t* p) {
    self(p)->active.store(false, std::memory_order_release);
  }
  static bool start_processing(const clap_plugin_t*) { return true; }
  static void stop_processing(const clap_plugin_t*) {}
  static void reset(const clap_plugin_t*) {}
  static void on_main_thread(const clap_plugin_t*) {}

  // The shared reading of a parameter-value event list, for process and flush.
  static void apply_events(instance* in, const clap_input_events_t* list) {
    const uint32_t n = list->size(list);
    for (uint32_t i = 0; i < n; ++i) {
      const clap_event_header_t* h = list->get(list, i);
      if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE)
        continue;
      const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(h);
      store_value<B>(*in, ev->param_id, ev->value);
    }
  }

  static clap_process_status process(const clap_plugin_t* p, const clap_process_t* pr) {
    instance* in = self(p);
    if (!in->engine || !pr) return CLAP_PROCESS_ERROR;
    if (pr->audio_inputs_count == 0 || pr->audio_outputs_count == 0) return CLAP_PROCESS_ERROR;
    const clap_audio_buffer_t* ib = pr->audio_inputs;
    const clap_audio_buffer_t* ob = pr->audio_outputs;
    if (!ib || !ob || !ib->data32 || !ob->data32 || ib->channel_count == 0 ||
        ob->channel_count == 0 || !ib->data32[0] || !ob->data32[0])
      return CLAP_PROCESS_ERROR;

    if (pr->in_events) apply_events(in, pr->in_events);
    in->gui.drain(pr->out_events, [in](const clap_input_events_t* l) { apply_events(in, l); });
    if (in->params_dirty.load(std::memory_order_relaxed)) {
      in->params_dirty.store(0, std::memory_order_relaxed);
      apply_params(in);
    }

    const float* in_l = ib->data32[0];
    const float* in_r = ib->channel_count >= 2 ? ib->data32[1] : nullptr;
    float* out_l = ob->data32[0];
    float* out_r = ob->channel_count >= 2 ? ob->data32[1] : nullptr;
    if (pr->frames_count == 0) return CLAP_PROCESS_CONTINUE;
    if (pr->frames_count > uint32_t(INT32_MAX)) return CLAP_PROCESS_ERROR;
    const int rc = B::process(in->engine, in_l, in_r, out_l, out_r, int32_t(pr->frames_count));
    in->gui.publish(in_l, in_r, out_l, out_r, pr->frames_count);
    return rc == 0 ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
  }

  static const void* get_extension(const clap_plugin_t*, const char* id) {
    if (!id) return nullptr;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params_ext;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &state_ext;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &audio_ports_ext;
    if (const void* e = gui_ext<B>::extension(id)) return e;
    if constexpr (has_tail<B>)
      if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &tail_ext;
    if constexpr (has_latency<B>)
      if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &latency_ext;
    if constexpr (has_presets<B>)
      if (const void* e = preset_support<B>::extension_for(id)) return e;
    return nullptr;
  }

  // ---- audio ports ----
  static uint32_t ports_count(const clap_plugin_t*, bool) { return 1; }
  static bool ports_get(const clap_plugin_t*, uint32_t index, bool is_input,
                        clap_audio_port_info_t* info) {
    if (index != 0 || !info) return false;
    std::memset(info, 0, sizeof *info);
    info->id = is_input ? 0 : 1;
    std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
  }

  // ---- parameters ----
  static uint32_t params_count(const clap_plugin_t*) { return n_params; }
  static bool params_get_info(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    if (index > n_params - 1 || !info) return false;
    std::memset(info, 0, sizeof *info);
    const param_def& row = B::params[index];
    info->id = index;
    info->flags = row.flags;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof info->name, "%s", row.name);
    info->min_value = row.min_value;
    info->max_value = row.max_value;
    info->default_value = row.default_value;
    return true;
  }
  static bool params_get_value(const clap_plugin_t* p, clap_id id, double* out) {
    if (id > n_params - 1 || !out) return false;
    *out = self(p)->values[id].load(std::memory_order_relaxed);
    return true;
  }
  static bool params_value_to_text(const clap_plugin_t*, clap_id id, double value, char* buf,
                                   uint32_t cap) {
    if (id > n_params - 1 || !buf) return false;
    value_to_text(B::texts[id], value, buf, cap);
    return true;
  }
  static bool params_text_to_value(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    if (id > n_params - 1 || !text || !out) return false;
    return text_to_value(B::texts[id], text, out);
  }
  static void params_flush(const clap_plugin_t* p, const clap_input_events_t* in_events,
                           const clap_output_events_t* out_events) {
    instance* in = self(p);
    const bool edits = !in->gui.queue.empty();
    if (!in_events && !edits) return;
    if (in_events) apply_events(in, in_events);
    in->gui.drain(out_events, [in](const clap_input_events_t* l) { apply_events(in, l); });
    // While active the engine belongs to the audio thread: the values wait, flagged, for
    // the next process call, which pushes them before any audio. A host that flushes from
    // another thread while it processes therefore cannot race on the engine.
    if (in->active.load(std::memory_order_acquire)) return;
    if (in->params_dirty.load(std::memory_order_relaxed)) {
      in->params_dirty.store(0, std::memory_order_relaxed);
      apply_params(in);
    }
  }

  // ---- state ----
  static constexpr size_t kHeader = 8;
  static constexpr size_t kBlob = kHeader + 8 * size_t(n_params);

  static bool write_all(const clap_ostream_t* s, const uint8_t* p, size_t n) {
    while (n > 0) {
      int64_t r = s->write(s, p, n);
      if (r <= 0) return false;
      if (uint64_t(r) > n) return false;  // a stream claiming more than it was given
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool read_all(const clap_istream_t* s, uint8_t* p, size_t n) {
    while (n > 0) {
      int64_t r = s->read(s, p, n);
      if (r <= 0) return false;
      if (uint64_t(r) > n) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  static bool state_save(const clap_plugin_t* p, const clap_ostream_t* s) {
    if (!s || !s->write) return false;
    uint8_t blob[kBlob] = {'T', 'G', uint8_t(B::state_letter), '1', 1, 0, 0, 0};
    const instance* in = self(p);
    for (uint32_t i = 0; i < n_params; ++i) {
      double v = in->values[i].load(std::memory_order_relaxed);
      std::memcpy(blob + kHeader + 8 * i, &v, 8);
    }
    return write_all(s, blob, kHeader) && write_all(s, blob + kHeader, kBlob - kHeader);
  }

  static bool state_load(const clap_plugin_t* p, const clap_istream_t* s) {
    if (!s || !s->read) return false;
    uint8_t head[kHeader];
    if (!read_all(s, head, kHeader)) return false;
    if (head[0] != 'T' || head[1] != 'G' || head[2] != uint8_t(B::state_letter) || head[3] != '1' ||
        head[4] != 1)
      return false;
    uint8_t body[8 * n_params];
    if (!read_all(s, body, sizeof body)) return false;
    double v[n_params];
    for (uint32_t i = 0; i < n_params; ++i) {
      std::memcpy(&v[i], body + 8 * i, 8);
      if (std::isnan(v[i])) return false;  // a blob carrying a NaN is refused whole
    }
    instance* in = self(p);
    replace_values<B>(*in, v);
    if (in->host_params && in->host_params->rescan)
      in->host_params->rescan(in->host, CLAP_PARAM_RESCAN_VALUES);
    return true;
  }

  // ---- latency ----
  // Asked by hosts only while the instance is activated, when the rate is known.
  static uint32_t latency_get(const clap_plugin_t* p) {
    if constexpr (has_latency<B>)
      return B::latency(self(p)->sample_rate);
    else
      return 0;
  }

  // ---- tail ----
  static uint32_t tail_get(const clap_plugin_t* p) {
    if constexpr (has_tail<B>) {
      const instance* in = self(p);
      double v[n_params];
      snapshot(in, v);
      return B::tail(in->sample_rate, v);
    } else {
      return 0;
    }
  }

 public:
  static constexpr clap_plugin_descriptor_t desc = {
      CLAP_VERSION_INIT, B::id, B::name, kVendor, kUrl, "", "", kVersion, B::description,
      B::features};
  static constexpr clap_plugin_factory_t factory = {&factory_count, &factory_desc,
                                                    &factory_create};
  static constexpr clap_plugin_entry_t entry = {CLAP_VERSION_INIT, &entry_init, &entry_deinit,
                                                &entry_get_factory};
  static constexpr clap_plugin_params_t params_ext = {
      &params_count,         &params_get_info,      &params_get_value,
      &params_value_to_text, &params_text_to_value, &params_flush};
  static constexpr clap_plugin_state_t state_ext = {&state_save, &state_load};
  static constexpr clap_plugin_audio_ports_t audio_ports_ext = {&ports_count, &ports_get};
  static constexpr clap_plugin_tail_t tail_ext = {&tail_get};
  static constexpr clap_plugin_latency_t latency_ext = {&latency_get};
};

}  // namespace tg::frame

#include "frame/preset_discovery.h"

// Instantiates the frame for a binding and exports its entry as `clap_entry`.
#define TG_CLAP_ENTRY(Binding)                                                        \
  extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = \
      tg::frame::frame<Binding>::entry;
