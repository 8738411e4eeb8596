// The editor window: an X11 window of its own (embedded in a host's window or floating)
// drawn with cairo from the layout of a model. Every call comes from the host's main
// thread; the window never touches the audio thread except through the link.
#pragma once

#include <cstdint>
#include <memory>

#include "ui/layout.h"
#include "ui/model.h"

namespace tg::ui {

class editor {
 public:
  // Opens its own connection to the X server named by DISPLAY; null when there is none.
  static std::unique_ptr<editor> create(const model& m, link& l, bool floating);
  virtual ~editor() = default;

  virtual int fd() const = 0;
  // The editor's own X window, for a host that embeds it by its id (an LV2 widget).
  virtual unsigned long window() const = 0;
  virtual bool set_parent(unsigned long window) = 0;
  virtual bool set_transient(unsigned long window) = 0;
  virtual void set_title(const char* title) = 0;
  virtual bool set_scale(double scale) = 0;
  virtual void size(uint32_t& w, uint32_t& h) const = 0;
  virtual bool adjust_size(uint32_t& w, uint32_t& h) const = 0;
  virtual bool set_size(uint32_t w, uint32_t h) = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  // Serves the X events waiting on the connection; what they change is drawn at the
  // next tick.
  virtual void on_fd() = 0;
  // The periodic tick: events, then values and levels, then what changed is redrawn.
  // A host with no timer calls it whenever the connection's descriptor wakes it.
  virtual void on_timer() = 0;
  // The connection to the X server is lost (the server went away).
  virtual bool broken() const = 0;
  // A control's place in the window's pixels at the current scale.
  virtual bool control_rect(uint32_t id, rect& out) const = 0;

  // Keeps cairo (with pixman and fontconfig) and xcb loaded for the rest of the process.
  // They hold process-wide state made when they load (pixman's implementations,
  // fontconfig's configuration); unloaded with the plug-in, that state would be lost
  // memory, and a second load would build it again. Called when the plug-in's entry is
  // initialised.
  static void keep_libraries_loaded();

  static constexpr double kMinScale = 1.0, kMaxScale = 3.0;
  static constexpr uint32_t kTimerMs = 33;  // at most 30 redraws a second
};

}  // namespace tg::ui
