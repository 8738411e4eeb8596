// The CLAP extensions of the editor for one binding: the model the editor is laid out
// from (the binding's table, its text rules and its view), and the link that carries
// its edits through the instance's queue. Main thread only, as CLAP's gui calls are.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "frame/gui.h"
#include "frame/ui_model.h"
#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include "ui/editor.h"
#endif

namespace tg::frame {

template <class B>
struct plugin_instance;

template <class B>
struct gui_ext {
  using instance = plugin_instance<B>;
  static constexpr uint32_t n_params = uint32_t(std::size(B::params));

#ifdef TG_NO_EDITOR
  static const void* extension(const char*) { return nullptr; }
  static void close(instance*) {}
  static void entry_init() {}
#else
  static void entry_init() {
    if constexpr (has_view<B>) ui::editor::keep_libraries_loaded();
  }
  static const void* extension(const char* id) {
    if constexpr (has_view<B>) {
      if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &gui;
      if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &fd_support;
      if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &timer_support;
      if (std::strcmp(id, kLayoutExt) == 0) return &layout_ext;
    }
    return nullptr;
  }
  // An instance destroyed with its editor still open takes the editor with it.
  static void close(instance* in) {
    if (in->gui.editor_state) destroy(&in->plugin);
  }

  // The place of a control in the editor's window, for a host that checks a screenshot
  // against it (the host kit's tests). Not part of CLAP.
  static constexpr const char kLayoutExt[] = "audio.tollgrave.editor-layout";
  struct layout_query {
    bool (*control_rect)(const clap_plugin_t* plugin, clap_id id, double* xywh);
  };

 private:
  static const ui::model& model() { return ui_model<B>::get(); }

  // The editor's link to the instance.
  struct state final : ui::link {
    instance* in = nullptr;
    std::unique_ptr<ui::editor> ed;
    const clap_host_posix_fd_support_t* fd_host = nullptr;
    const clap_host_timer_support_t* timer_host = nullptr;
    const clap_host_gui_t* host_gui = nullptr;
    int fd = -1;
    clap_id timer = CLAP_INVALID_ID;
    uint32_t meter_seen = 0;
    bool told_lost = false;
    std::deque<gui_event> outbox;   // edits the full queue could not take yet
    uint64_t sent_at[n_params] = {};  // queue position just after a parameter's latest value
    uint32_t waiting[n_params] = {};  // a parameter's values still in the outbox

    double value(uint32_t id) override { return in->values[id].load(std::memory_order_relaxed); }
    bool settled(uint32_t id) override {
      return waiting[id] == 0 && in->gui.queue.consumed() >= sent_at[id];
    }
    void begin(uint32_t id) override { send({CLAP_EVENT_PARAM_GESTURE_BEGIN, id, 0.0}); }
    void change(uint32_t id, double v) override { send({CLAP_EVENT_PARAM_VALUE, id, v}); }
    void end(uint32_t id) override { send({CLAP_EVENT_PARAM_GESTURE_END, id, 0.0}); }
    bool read_meter(ui::meter& m) override {
      const uint32_t seq = in->gui.meter_seq.load(std::memory_order_acquire);
      if (seq == meter_seen) return false;
      meter_seen = seq;
      m.in_peak = in->gui.in_peak.load(std::memory_order_relaxed);
      m.out_peak = in->gui.out_peak.load(std::memory_order_relaxed);
      return true;
    }
    void closed() override {
      if (host_gui && host_gui->closed) host_gui->closed(in->host, false);
    }

    void send(const gui_event& e) {
      if (e.type == CLAP_EVENT_PARAM_VALUE) ++waiting[e.id];
      outbox.push_back(e);
      pump();
    }
    // Moves what fits into the queue and asks the host to deliver it: by process when it
    // runs, by flush when it does not.
    void pump() {
      bool moved = false;
      while (!outbox.empty() && in->gui.queue.try_push(outbox.front())) {
        const gui_event& e = outbox.front();
        if (e.type == CLAP_EVENT_PARAM_VALUE) {
          --waiting[e.id];
          sent_at[e.id] = in->gui.queue.written();
        }
        outbox.pop_front();
        moved = true;
      }
      if (moved && in->host_params && in->host_params->request_flush)
        in->host_params->request_flush(in->host);
    }
  };

  static instance* self(const clap_plugin_t* p) { return static_cast<instance*>(p->plugin_data); }
  static state* st(const clap_plugin_t* p) {
    return static_cast<state*>(self(p)->gui.editor_state.get());
  }
  template <class T>
  static const T* host_ext(const instance* in, const char* id) {
    if (!in->host || !in->host->get_extension) return nullptr;
    return static_cast<const T*>(in->host->get_extension(in->host, id));
  }

  static bool is_api_supported(const clap_plugin_t*, const char* api, bool) {
    return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
  }
  static bool get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) {
    if (api) *api = CLAP_WINDOW_API_X11;
    if (is_floating) *is_floating = false;
    return true;
  }

  static bool create(const clap_plugin_t* p, const char* api, bool floating) {
    instance* in = self(p);
    if (in->gui.editor_state) return false;
    // A floating window may come with no api named; an embedded one is X11's.
    if (api && api[0] && std::strcmp(api, CLAP_WINDOW_API_X11) != 0) return false;
    if (!floating && !api) return false;
    auto s = std::make_shared<state>();
    s->in = in;
    s->fd_host = host_ext<clap_host_posix_fd_support_t>(in, CLAP_EXT_POSIX_FD_SUPPORT);
    s->timer_host = host_ext<clap_host_timer_support_t>(in, CLAP_EXT_TIMER_SUPPORT);
    s->host_gui = host_ext<clap_host_gui_t>(in, CLAP_EXT_GUI);
    const bool can_fd = s->fd_host && s->fd_host->register_fd && s->fd_host->unregister_fd;
    const bool can_timer =
        s->timer_host && s->timer_host->register_timer && s->timer_host->unregister_timer;
    if (!can_fd && !can_timer) return false;  // nothing would ever serve the window
    s->ed = ui::editor::create(model(), *s, floating);
    if (!s->ed) return false;
    if (can_fd && s->fd_host->register_fd(in->host, s->ed->fd(), CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR))
      s->fd = s->ed->fd();
    if (can_timer && !s->timer_host->register_timer(in->host, ui::editor::kTimerMs, &s->timer))
      s->timer = CLAP_INVALID_ID;
    if (s->fd < 0 && s->timer == CLAP_INVALID_ID) return false;
    for (uint32_t i = 0; i < n_params; ++i) s->sent_at[i] = in->gui.queue.written();
    in->gui.editor_state = s;
    in->gui.open.store(true, std::memory_order_relaxed);
    return true;
  }

  static void destroy(const clap_plugin_t* p) {
    instance* in = self(p);
    state* s = st(p);
    if (!s) return;
    in->gui.open.store(false, std::memory_order_relaxed);
    if (s->fd >= 0) s->fd_host->unregister_fd(in->host, s->fd);
    if (s->timer != CLAP_INVALID_ID) s->timer_host->unregister_timer(in->host, s->timer);
    s->ed->hide();  // ends a drag left open, so no gesture stays begun at the host
    s->pump();
    s->ed.reset();
    in->gui.editor_state.reset();
  }

  static bool set_scale(const clap_plugin_t* p, double scale) {
    state* s = st(p);
    return s && s->ed->set_scale(scale);
  }
  static bool get_size(const clap_plugin_t* p, uint32_t* w, uint32_t* h) {
    state* s = st(p);
    if (!s || !w || !h) return false;
    s->ed->size(*w, *h);
    return true;
  }
  static bool can_resize(const clap_plugin_t* p) { return st(p) != nullptr; }
  static bool get_resize_hints(const clap_plugin_t* p, clap_gui_resize_hints_t* hints) {
    state* s = st(p);
    if (!s || !hints) return false;
    uint32_t w = 1, h = 1;
    s->ed->adjust_size(w, h);  // the 1x size: the window keeps its proportions
    *hints = {true, true, true, w, h};
    return true;
  }
  static bool adjust_size(const clap_plugin_t* p, uint32_t* w, uint32_t* h) {
    state* s = st(p);
    return s && w && h && s->ed->adjust_size(*w, *h);
  }
  static bool set_size(const clap_plugin_t* p, uint32_t w, uint32_t h) {
    state* s = st(p);
    return s && s->ed->set_size(w, h);
  }
  static bool set_parent(const clap_plugin_t* p, const clap_window_t* win) {
    state* s = st(p);
    if (!s || !win || !win->api || std::strcmp(win->api, CLAP_WINDOW_API_X11) != 0) return false;
    return s->ed->set_parent(win->x11);
  }
  static bool set_transient(const clap_plugin_t* p, const clap_window_t* win) {
    state* s = st(p);
    if (!s || !win || !win->api || std::strcmp(win->api, CLAP_WINDOW_API_X11) != 0) return false;
    return s->ed->set_transient(win->x11);
  }
  static void suggest_title(const clap_plugin_t* p, const char* title) {
    if (state* s = st(p)) s->ed->set_title(title);
  }
  static bool show(const clap_plugin_t* p) {
    state* s = st(p);
    return s && s->ed->show();
  }
  static bool hide(const clap_plugin_t* p) {
    state* s = st(p);
    if (!s) return false;
    const bool ok = s->ed->hide();
    s->pump();
    return ok;
  }

  // A lost X connection would wake the host for ever: its descriptor is given back and
  // the host is told the window is gone, so that it destroys the editor.
  static bool lost(state* s) {
    if (!s->ed->broken()) return false;
    if (s->fd >= 0) s->fd_host->unregister_fd(s->in->host, s->fd);
    s->fd = -1;
    if (!s->told_lost && s->host_gui && s->host_gui->closed) s->host_gui->closed(s->in->host, true);
    s->told_lost = true;
    return true;
  }

  static void on_fd(const clap_plugin_t* p, int fd, clap_posix_fd_flags_t) {
    state* s = st(p);
    if (!s || fd != s->fd) return;
    if (lost(s)) return;
    s->pump();
    // Without a timer the descriptor is the only wake-up, so it polls the values too.
    if (s->timer == CLAP_INVALID_ID)
      s->ed->on_timer();
    else
      s->ed->on_fd();
  }
  static void on_timer(const clap_plugin_t* p, clap_id id) {
    state* s = st(p);
    if (!s || id != s->timer) return;
    if (lost(s)) return;
    s->pump();
    s->ed->on_timer();
  }

  static bool control_rect(const clap_plugin_t* p, clap_id id, double* xywh) {
    state* s = st(p);
    ui::rect r;
    if (!s || !xywh || !s->ed->control_rect(id, r)) return false;
    xywh[0] = r.x;
    xywh[1] = r.y;
    xywh[2] = r.w;
    xywh[3] = r.h;
    return true;
  }

 public:
  static constexpr clap_plugin_gui_t gui = {
      &is_api_supported, &get_preferred_api, &create,    &destroy,      &set_scale,
      &get_size,         &can_resize,        &get_resize_hints, &adjust_size, &set_size,
      &set_parent,       &set_transient,     &suggest_title,    &show,        &hide};
  static constexpr clap_plugin_posix_fd_support_t fd_support = {&on_fd};
  static constexpr clap_plugin_timer_support_t timer_support = {&on_timer};
  static constexpr layout_query layout_ext = {&control_rect};
#endif
};

}  // namespace tg::frame
