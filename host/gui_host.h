// The editor's side of a host: the clap.posix-fd-support and clap.timer-support a host
// offers a plug-in's window, its clap.gui calls, and a main loop that serves them. The
// tests open editors through it as a host would.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/clap_gui_abi.h"
#include "host/host_kit.h"

namespace tg::host {

class gui_host {
 public:
  // Offers the descriptor and the timer extensions as asked (at least one is needed).
  explicit gui_host(instance& inst, bool offer_fd = true, bool offer_timer = true);
  ~gui_host();
  gui_host(const gui_host&) = delete;
  gui_host& operator=(const gui_host&) = delete;

  const clap_plugin_gui_t* gui() const;
  // create (X11, embedded), set_scale, get_size, set_parent, show; false at the first refusal.
  bool open_embedded(unsigned long parent, double scale = 1.0);
  // create (floating), set_transient when a window is given, suggest_title, show.
  bool open_floating(unsigned long transient_for, const char* title);
  void close();  // hide and destroy
  bool is_open() const { return open_; }

  // Serves descriptors and timers for `ms` milliseconds. A flush the plug-in requested
  // is answered with an empty flush, as a host that is not processing does.
  void run(int ms, bool answer_flush = true);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t fds() const { return fds_.size(); }
  size_t timers() const { return timers_.size(); }
  uint32_t closed_calls() const { return closed_; }
  // The place of a control in the editor's window, in pixels, as the editor lays it out.
  bool control_rect(clap_id id, double xywh[4]) const;

 private:
  struct fd_entry {
    int fd;
    clap_posix_fd_flags_t flags;
  };
  struct timer_entry {
    clap_id id;
    uint32_t period_ms;
    int64_t due_ms;
  };
  static const void* extension(void* ctx, const char* id);
  static gui_host* self(const clap_host_t* h);

  instance& inst_;
  bool offer_fd_, offer_timer_;
  bool open_ = false;
  uint32_t width_ = 0, height_ = 0;
  uint32_t closed_ = 0;
  uint32_t flushes_seen_ = 0;
  clap_id next_timer_ = 1;
  std::vector<fd_entry> fds_;
  std::vector<timer_entry> timers_;
  clap_host_posix_fd_support_t fd_ext_{};
  clap_host_timer_support_t timer_ext_{};
  clap_host_gui_t gui_ext_{};
};

}  // namespace tg::host
