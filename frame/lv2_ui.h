// The editor as an LV2 X11 UI: the same ui::editor and the same model as the CLAP
// editor, embedded under the host's ui:parent window and served by the host's idle
// calls. Edits go to the host through its write_function on the parameter's control
// port (bracketed by ui:touch when the host offers it); the host's port events move the
// controls, which is how automation and presets reach the editor.
//
// LV2 gives a UI no view of the audio thread, so the levels the CLAP editor shows are
// absent here: the views are computed from the settings alone.
//
// A build of a binding as an LV2 UI includes this header before the binding, so the
// binding's entry line exports `lv2ui_descriptor`.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "frame/binding.h"
#include "frame/lv2_ports.h"
#include "frame/ui_model.h"
#include "ui/editor.h"

namespace tg::lv2 {

// The place of a control (by parameter id) in the editor's window, in pixels, for a
// host that checks a screenshot against it (the tests). Not part of LV2.
inline constexpr char kEditorLayoutExt[] = "https://tollgrave.audio/ns/editor#layout";
struct editor_layout {
  bool (*control_rect)(LV2UI_Handle ui, uint32_t id, double* xywh);
};

template <class B>
class lv2_ui {
  static constexpr uint32_t n_params = frame::param_count<B>;

  struct state final : ui::link {
    LV2UI_Write_Function write = nullptr;
    LV2UI_Controller controller = nullptr;
    const LV2UI_Touch* touch = nullptr;
    double values[n_params] = {};
    std::unique_ptr<ui::editor> ed;
    timespec last_tick{};

    double value(uint32_t id) override { return values[id]; }
    // The host takes a write at once, so the editor's own value stands until the host
    // sends another.
    bool settled(uint32_t) override { return true; }
    void begin(uint32_t id) override { grab(id, true); }
    void change(uint32_t id, double v) override {
      const float f = float(v);
      values[id] = double(f);
      write(controller, kFirstControl + id, sizeof f, 0, &f);
    }
    void end(uint32_t id) override { grab(id, false); }
    bool read_meter(ui::meter&) override { return false; }
    void closed() override {}

    void grab(uint32_t id, bool on) {
      if (touch && touch->touch) touch->touch(touch->handle, kFirstControl + id, on);
    }
    // The host may call idle far more often than 30 times a second: events are served
    // at every call, values are compared and redrawn at most at the editor's tick.
    bool tick_due() {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const double ms = double(now.tv_sec - last_tick.tv_sec) * 1e3 +
                        double(now.tv_nsec - last_tick.tv_nsec) * 1e-6;
      if (ms < double(ui::editor::kTimerMs)) return false;
      last_tick = now;
      return true;
    }
  };

  static state* self(LV2UI_Handle h) { return static_cast<state*>(h); }

  static LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* plugin_uri,
                                  const char* bundle_path, LV2UI_Write_Function write,
                                  LV2UI_Controller controller, LV2UI_Widget* widget,
                                  const LV2_Feature* const* features) {
    if (!write || !widget) return nullptr;
    if (plugin_uri && std::strcmp(plugin_uri, uri<B>::value.data()) != 0) return nullptr;
    void* parent = nullptr;
    const LV2UI_Resize* resize = nullptr;
    const LV2UI_Touch* touch = nullptr;
    const LV2_URID_Map* map = nullptr;
    const LV2_Options_Option* options = nullptr;
    bool idle = false;
    for (const LV2_Feature* const* f = features; f && *f; ++f) {
      const char* u = (*f)->URI;
      if (!u) continue;
      if (std::strcmp(u, LV2_UI__parent) == 0) parent = (*f)->data;
      else if (std::strcmp(u, LV2_URID__map) == 0) map = static_cast<const LV2_URID_Map*>((*f)->data);
      else if (std::strcmp(u, LV2_OPTIONS__options) == 0)
        options = static_cast<const LV2_Options_Option*>((*f)->data);
      else if (std::strcmp(u, LV2_UI__resize) == 0) resize = static_cast<const LV2UI_Resize*>((*f)->data);
      else if (std::strcmp(u, LV2_UI__touch) == 0) touch = static_cast<const LV2UI_Touch*>((*f)->data);
      else if (std::strcmp(u, LV2_UI__idleInterface) == 0) idle = true;
    }
    // Without idle calls nothing would ever serve the window.
    if (!idle) return nullptr;

    tell_bundle<B>(bundle_path);
    ui::editor::keep_libraries_loaded();
    state* s = new (std::nothrow) state();
    if (!s) return nullptr;
    s->write = write;
    s->controller = controller;
    s->touch = touch;
    for (uint32_t i = 0; i < n_params; ++i) s->values[i] = B::params[i].default_value;
    s->ed = ui::editor::create(frame::ui_model<B>::get(), *s, false);
    if (s->ed) s->ed->set_scale(scale_factor(map, options));
    if (!s->ed || (parent && !s->ed->set_parent(reinterpret_cast<uintptr_t>(parent))) ||
        !s->ed->show()) {
      delete s;
      return nullptr;
    }
    if (resize && resize->ui_resize) {
      uint32_t w = 0, h = 0;
      s->ed->size(w, h);
      resize->ui_resize(resize->handle, int(w), int(h));
    }
    *widget = reinterpret_cast<LV2UI_Widget>(uintptr_t(s->ed->window()));
    return s;
  }

  // The host's ui:scaleFactor (a HiDPI screen), kept within the editor's scales; 1x when
  // the host names none.
  static double scale_factor(const LV2_URID_Map* map, const LV2_Options_Option* options) {
    if (!map || !map->map || !options) return 1.0;
    const LV2_URID key = map->map(map->handle, LV2_UI__scaleFactor);
    const LV2_URID atom_float = map->map(map->handle, LV2_ATOM__Float);
    for (const LV2_Options_Option* o = options; o->key || o->value; ++o) {
      if (o->key != key || o->type != atom_float || o->size != sizeof(float) || !o->value) continue;
      const float f = *static_cast<const float*>(o->value);
      if (!std::isfinite(f)) return 1.0;
      return f < ui::editor::kMinScale ? ui::editor::kMinScale
             : f > ui::editor::kMaxScale ? ui::editor::kMaxScale
                                         : double(f);
    }
    return 1.0;
  }

  static void cleanup(LV2UI_Handle h) {
    state* s = self(h);
    s->ed->hide();  // ends a drag left open, so no touch stays grabbed at the host
    delete s;
  }

  // A control port's value from the host: a float, clamped to its row as the plug-in
  // clamps it; anything else (another port, another protocol, not a number) is ignored.
  static void port_event(LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format,
                         const void* buffer) {
    state* s = self(h);
    if (format != 0 || size != sizeof(float) || !buffer) return;
    if (port < kFirstControl || port >= kFirstControl + n_params) return;
    float f;
    std::memcpy(&f, buffer, sizeof f);
    if (std::isnan(f)) return;
    const frame::param_def& row = B::params[port - kFirstControl];
    double v = double(f);
    v = v < row.min_value ? row.min_value : v;
    v = v > row.max_value ? row.max_value : v;
    s->values[port - kFirstControl] = v;
  }

  // Non-zero tells the host the window is gone (the X connection was lost).
  static int idle(LV2UI_Handle h) {
    state* s = self(h);
    if (s->ed->broken()) return 1;
    if (s->tick_due())
      s->ed->on_timer();
    else
      s->ed->on_fd();
    return 0;
  }

  // The host's resize of the embedded window: the editor scales to fit.
  static int ui_resize(LV2UI_Feature_Handle h, int w, int h_px) {
    if (w <= 0 || h_px <= 0) return 1;
    return self(h)->ed->set_size(uint32_t(w), uint32_t(h_px)) ? 0 : 1;
  }

  static bool control_rect(LV2UI_Handle h, uint32_t id, double* xywh) {
    ui::rect r;
    if (!xywh || !self(h)->ed->control_rect(id, r)) return false;
    xywh[0] = r.x;
    xywh[1] = r.y;
    xywh[2] = r.w;
    xywh[3] = r.h;
    return true;
  }

  static constexpr editor_layout layout_ext = {&control_rect};
  static constexpr LV2UI_Idle_Interface idle_interface = {&idle};
  static constexpr LV2UI_Resize resize_interface = {nullptr, &ui_resize};

  static const void* extension_data(const char* uri) {
    if (!uri) return nullptr;
    if (std::strcmp(uri, LV2_UI__idleInterface) == 0) return &idle_interface;
    if (std::strcmp(uri, LV2_UI__resize) == 0) return &resize_interface;
    if (std::strcmp(uri, kEditorLayoutExt) == 0) return &layout_ext;
    return nullptr;
  }

 public:
  static constexpr LV2UI_Descriptor descriptor = {ui_uri<B>::value.data(), &instantiate,
                                                  &cleanup, &port_event, &extension_data};
};

}  // namespace tg::lv2

#define TG_LV2_UI_ENTRY(Binding)                                                   \
  extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor*          \
  lv2ui_descriptor(uint32_t index) {                                                 \
    return index == 0 ? &tg::lv2::lv2_ui<Binding>::descriptor : nullptr;             \
  }

#undef TG_PLUGIN_ENTRY
#define TG_PLUGIN_ENTRY(Binding) TG_LV2_UI_ENTRY(Binding)
