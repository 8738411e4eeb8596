/*
 * Plays the host's part for a plug-in's editor window. The constructor fills the extension tables
 * with callbacks and hooks itself into the instance's host record, through which the plug-in's
 * queries reach extension(). Descriptors and timers the plug-in registers land in two lists, which
 * run() polls and serves by calling the plug-in back. The callbacks find their object through the
 * host record, so the instance must outlive it.
 */
#include "host/gui_host.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace tg::host {

namespace {
int64_t now_ms() {
  timespec ts;
  // The monotonic clock keeps due times unaffected by changes to the system's time. For example, 2
  // s and 345678901 ns give 2345.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
constexpr char kLayoutExt[] = "audio.tollgrave.editor-layout";
// control_rect() casts the plug-in's extension pointer to this type, so its layout must match what
// the plug-in returns.
struct layout_query {
  bool (*control_rect)(const clap_plugin_t* plugin, clap_id id, double* xywh);
};
}  // namespace

gui_host* gui_host::self(const clap_host_t* h) {
  // Valid only while extra_ctx is set, that is from the end of the constructor until the
  // destructor clears it.
  return static_cast<gui_host*>(static_cast<host_record*>(h->host_data)->extra_ctx);
}

gui_host::gui_host(instance& inst, bool offer_fd, bool offer_timer)
    : inst_(inst), offer_fd_(offer_fd), offer_timer_(offer_timer) {
  fd_ext_.register_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
    auto* g = self(h);
    // A descriptor is listed at most once; changing its flags goes through modify_fd.
    for (auto& e : g->fds_)
      if (e.fd == fd) return false;
    g->fds_.push_back({fd, flags});
    return true;
  };
  fd_ext_.modify_fd = [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
    for (auto& e : self(h)->fds_)
      if (e.fd == fd) {
        e.flags = flags;
        return true;
      }
    return false;
  };
  fd_ext_.unregister_fd = [](const clap_host_t* h, int fd) {
    auto& v = self(h)->fds_;
    const auto it = std::find_if(v.begin(), v.end(), [fd](const fd_entry& e) { return e.fd == fd; });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  };
  timer_ext_.register_timer = [](const clap_host_t* h, uint32_t period, clap_id* id) {
    auto* g = self(h);
    if (!id) return false;
    *id = g->next_timer_++;
    // A period of 0 is due at once but is stored as 1, since a timer rearmed with 0 would keep the
    // poll timeout at zero and make run() spin.
    g->timers_.push_back({*id, std::max<uint32_t>(period, 1), now_ms() + period});
    return true;
  };
  timer_ext_.unregister_timer = [](const clap_host_t* h, clap_id id) {
    auto& v = self(h)->timers_;
    const auto it = std::find_if(v.begin(), v.end(), [id](const timer_entry& e) { return e.id == id; });
    if (it == v.end()) return false;
    v.erase(it);
    return true;
  };
  gui_ext_.resize_hints_changed = [](const clap_host_t*) {};
  // Resize, show and hide requests are all refused.
  gui_ext_.request_resize = [](const clap_host_t*, uint32_t, uint32_t) { return false; };
  gui_ext_.request_show = [](const clap_host_t*) { return false; };
  gui_ext_.request_hide = [](const clap_host_t*) { return false; };
  gui_ext_.closed = [](const clap_host_t* h, bool) { self(h)->closed_++; };
  inst_.host().extra_extension = &extension;
  inst_.host().extra_ctx = this;
}

gui_host::~gui_host() {
  // Closing comes before the hooks are cleared, because an unregister call made by the plug-in
  // while it is destroyed still needs extra_ctx to find this object.
  close();
  inst_.host().extra_extension = nullptr;
  inst_.host().extra_ctx = nullptr;
}

const void* gui_host::extension(void* ctx, const char* id) {
  auto* g = static_cast<gui_host*>(ctx);
  // An extension that is not offered gets null, just like an unknown id.
  if (g->offer_fd_ && std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &g->fd_ext_;
  if (g->offer_timer_ && std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &g->timer_ext_;
  if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &g->gui_ext_;
  return nullptr;
}

const clap_plugin_gui_t* gui_host::gui() const {
  const clap_plugin_t* p = inst_.plugin();
  return static_cast<const clap_plugin_gui_t*>(p->get_extension(p, CLAP_EXT_GUI));
}

bool gui_host::open_embedded(unsigned long parent, double scale) {
  const clap_plugin_gui_t* g = gui();
  const clap_plugin_t* p = inst_.plugin();
  if (!g || open_ || !g->is_api_supported(p, CLAP_WINDOW_API_X11, false)) return false;
  if (!g->create(p, CLAP_WINDOW_API_X11, false)) return false;
  // Set as soon as create succeeds, so that after a later refusal close() still destroys the
  // editor.
  open_ = true;
  if (!g->set_scale(p, scale)) return false;
  if (!g->get_size(p, &width_, &height_)) return false;
  clap_window_t w{};
  w.api = CLAP_WINDOW_API_X11;
  w.x11 = parent;
  return g->set_parent(p, &w) && g->show(p);
}

bool gui_host::open_floating(unsigned long transient_for, const char* title) {
  const clap_plugin_gui_t* g = gui();
  const clap_plugin_t* p = inst_.plugin();
  if (!g || open_ || !g->create(p, CLAP_WINDOW_API_X11, true)) return false;
  open_ = true;
  // A window of 0 means there is none to stay above, and set_transient is skipped.
  if (transient_for) {
    clap_window_t w{};
    w.api = CLAP_WINDOW_API_X11;
    w.x11 = transient_for;
    if (!g->set_transient(p, &w)) return false;
  }
  g->suggest_title(p, title);
  return g->get_size(p, &width_, &height_) && g->show(p);
}

void gui_host::close() {
  if (!open_) return;
  const clap_plugin_gui_t* g = gui();
  g->hide(inst_.plugin());
  g->destroy(inst_.plugin());
  open_ = false;
}

void gui_host::run(int ms, bool answer_flush) {
  const int64_t end = now_ms() + ms;
  const clap_plugin_t* p = inst_.plugin();
  const auto* on_fd = static_cast<const clap_plugin_posix_fd_support_t*>(
      p->get_extension(p, CLAP_EXT_POSIX_FD_SUPPORT));
  const auto* on_timer = static_cast<const clap_plugin_timer_support_t*>(
      p->get_extension(p, CLAP_EXT_TIMER_SUPPORT));
  for (;;) {
    // Comparing counters means several requests since the last pass get one flush. The count is
    // noted before flushing, so a request made during the flush is answered on the next pass.
    if (answer_flush && inst_.host().flush_requests != flushes_seen_) {
      flushes_seen_ = inst_.host().flush_requests;
      inst_.flush({});
    }
    const int64_t now = now_ms();
    // Tested after the flush, so run(0) still answers a pending request but serves no descriptor
    // or timer.
    if (now >= end) break;
    int64_t wait = end - now;
    // Sleeps until the end or the nearest timer, whichever is first. With 50 ms left and timers
    // due in 16 ms and 3 ms ago, the wait is 0.
    for (const auto& t : timers_) wait = std::min(wait, std::max<int64_t>(0, t.due_ms - now));
    // Rebuilt on each pass because callbacks may change fds_, and a separate list keeps the loop
    // below valid while they do. When it is empty, poll simply sleeps.
    std::vector<pollfd> pf;
    for (const auto& f : fds_) pf.push_back({f.fd, POLLIN, 0});
    const int r = ::poll(pf.data(), pf.size(), int(wait));
    if (r > 0 && on_fd)
      for (const auto& e : pf)
        if (e.revents) on_fd->on_fd(p, e.fd, (e.revents & POLLIN ? CLAP_POSIX_FD_READ : 0) |
                                                (e.revents & (POLLERR | POLLHUP) ? CLAP_POSIX_FD_ERROR : 0));
    // Read again because poll may have slept and the descriptor callbacks took time.
    const int64_t t_now = now_ms();
    // A copy: a timer callback may register or unregister timers.
    const std::vector<timer_entry> due = timers_;
    for (const auto& t : due) {
      if (t.due_ms > t_now) continue;
      // The live entry is rearmed before its callback and counted from now, so missed ticks are
      // dropped. A 16 ms timer due at 100 but served at 150 is next due at 166.
      for (auto& live : timers_)
        if (live.id == t.id) live.due_ms = t_now + live.period_ms;
      if (on_timer) on_timer->on_timer(p, t.id);
    }
  }
}

bool gui_host::control_rect(clap_id id, double xywh[4]) const {
  const clap_plugin_t* p = inst_.plugin();
  const auto* q = static_cast<const layout_query*>(p->get_extension(p, kLayoutExt));
  // False also when the plug-in does not offer the layout extension.
  return q && q->control_rect(p, id, xywh);
}

}  // namespace tg::host
