/* The CLAP 1.2.8 records of the editor: clap.gui, clap.posix-fd-support,
 * clap.timer-support and the parameter gesture events, declared with CLAP's own names.
 * The measured ABI list has no figures for these, so the layout checks below are taken
 * from the standard's own headers (ext/gui.h, ext/posix-fd-support.h,
 * ext/timer-support.h, events.h) for x86-64 Linux. */
#ifndef TG_CLAP_GUI_ABI_H
#define TG_CLAP_GUI_ABI_H

#include "frame/clap_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- gesture events ---- */

typedef struct clap_event_param_gesture {
  // The header has to stay first: event lists hand out clap_event_header_t pointers, and a reader
  // checks the type there before casting to the full record, the way apply_events does for value
  // events.
  clap_event_header_t header;
  // Follows the 16-byte header directly, so the record ends at 16 + 4 = 20 bytes. A gesture
  // carries no value, only the parameter it belongs to.
  clap_id param_id;
} clap_event_param_gesture_t;

/* ---- gui ---- */

static const char CLAP_EXT_GUI[] = "clap.gui";
// As static arrays in a header, these names get a separate copy in each translation unit, so an
// api name must be compared with strcmp and never by address.
static const char CLAP_WINDOW_API_WIN32[] = "win32";
static const char CLAP_WINDOW_API_COCOA[] = "cocoa";
static const char CLAP_WINDOW_API_X11[] = "x11";
static const char CLAP_WINDOW_API_WAYLAND[] = "wayland";

typedef void *clap_hwnd;
typedef void *clap_nsview;
// Eight bytes under the LP64 model of x86-64 Linux; where long is 32 bits wide, the size check
// below stops the build.
typedef unsigned long clap_xwnd;

typedef struct clap_window {
  // Tells which union member holds the handle, so it has to be compared before the union is read.
  const char *api;
  union {
    clap_nsview cocoa;
    clap_xwnd x11;
    clap_hwnd win32;
    void *ptr;
  };
} clap_window_t;

typedef struct clap_gui_resize_hints {
  // Three one-byte bools fill offsets 0 to 2 and one padding byte follows, which puts the first
  // uint32_t at 4 and the total at 3 + 1 + 4 + 4 = 12.
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  uint32_t aspect_ratio_width;
  uint32_t aspect_ratio_height;
} clap_gui_resize_hints_t;

// The caller finds each function by its slot, so the order is part of the binary contract. Slot n
// lies at 8 * n: set_size is slot 9, at 72, and the fifteen pointers take 120 bytes.
typedef struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin_t *plugin, const char *api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin_t *plugin, const char **api, bool *is_floating);
  bool (*create)(const clap_plugin_t *plugin, const char *api, bool is_floating);
  void (*destroy)(const clap_plugin_t *plugin);
  bool (*set_scale)(const clap_plugin_t *plugin, double scale);
  bool (*get_size)(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height);
  bool (*can_resize)(const clap_plugin_t *plugin);
  bool (*get_resize_hints)(const clap_plugin_t *plugin, clap_gui_resize_hints_t *hints);
  // Both sizes are in and out: the proposed size is read and the usable one written back through
  // the same pointers.
  bool (*adjust_size)(const clap_plugin_t *plugin, uint32_t *width, uint32_t *height);
  bool (*set_size)(const clap_plugin_t *plugin, uint32_t width, uint32_t height);
  // Serves the embedded case, where create got is_floating as false; set_transient is its
  // counterpart for a floating window.
  bool (*set_parent)(const clap_plugin_t *plugin, const clap_window_t *window);
  bool (*set_transient)(const clap_plugin_t *plugin, const clap_window_t *window);
  void (*suggest_title)(const clap_plugin_t *plugin, const char *title);
  bool (*show)(const clap_plugin_t *plugin);
  bool (*hide)(const clap_plugin_t *plugin);
} clap_plugin_gui_t;

typedef struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host_t *host);
  bool (*request_resize)(const clap_host_t *host, uint32_t width, uint32_t height);
  bool (*request_show)(const clap_host_t *host);
  bool (*request_hide)(const clap_host_t *host);
  void (*closed)(const clap_host_t *host, bool was_destroyed);
} clap_host_gui_t;

/* ---- posix fd support ---- */

static const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

enum {
  // Each flag is a single bit, so they combine with OR: READ with ERROR is 1 | 4 = 5.
  CLAP_POSIX_FD_READ = 1 << 0,
  CLAP_POSIX_FD_WRITE = 1 << 1,
  CLAP_POSIX_FD_ERROR = 1 << 2,
};
// A fixed 32-bit type keeps the argument width independent of the type a compiler picks for the
// enum.
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin_t *plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host_t *host, int fd, clap_posix_fd_flags_t flags);
  bool (*modify_fd)(const clap_host_t *host, int fd, clap_posix_fd_flags_t flags);
  bool (*unregister_fd)(const clap_host_t *host, int fd);
} clap_host_posix_fd_support_t;

/* ---- timer support ---- */

static const char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";

typedef struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin_t *plugin, clap_id timer_id);
} clap_plugin_timer_support_t;

typedef struct clap_host_timer_support {
  // The host writes the new id through timer_id; that id comes back in on_timer and is what
  // unregister_timer takes.
  bool (*register_timer)(const clap_host_t *host, uint32_t period_ms, clap_id *timer_id);
  bool (*unregister_timer)(const clap_host_t *host, clap_id timer_id);
} clap_host_timer_support_t;

#ifdef __cplusplus
}  // extern "C"
#endif

TG_ABI_SIZE(clap_event_param_gesture_t, 20);
TG_ABI_OFF(clap_event_param_gesture_t, header, 0);
TG_ABI_OFF(clap_event_param_gesture_t, param_id, 16);
TG_ABI_ALIGN(clap_event_param_gesture_t, 4);

TG_ABI_SIZE(clap_window_t, 16);
TG_ABI_OFF(clap_window_t, api, 0);
TG_ABI_OFF(clap_window_t, x11, 8);
TG_ABI_ALIGN(clap_window_t, 8);
// Needs a check of its own: the pointers keep the union at 8 bytes, so a 4-byte clap_xwnd would
// still pass the size and offset checks above.
TG_ABI_ASSERT(sizeof(clap_xwnd) == 8, "clap_xwnd");

TG_ABI_SIZE(clap_gui_resize_hints_t, 12);
TG_ABI_OFF(clap_gui_resize_hints_t, can_resize_horizontally, 0);
TG_ABI_OFF(clap_gui_resize_hints_t, can_resize_vertically, 1);
TG_ABI_OFF(clap_gui_resize_hints_t, preserve_aspect_ratio, 2);
TG_ABI_OFF(clap_gui_resize_hints_t, aspect_ratio_width, 4);
TG_ABI_OFF(clap_gui_resize_hints_t, aspect_ratio_height, 8);

TG_ABI_SIZE(clap_plugin_gui_t, 120);
TG_ABI_OFF(clap_plugin_gui_t, is_api_supported, 0);
TG_ABI_OFF(clap_plugin_gui_t, get_preferred_api, 8);
TG_ABI_OFF(clap_plugin_gui_t, create, 16);
TG_ABI_OFF(clap_plugin_gui_t, destroy, 24);
TG_ABI_OFF(clap_plugin_gui_t, set_scale, 32);
TG_ABI_OFF(clap_plugin_gui_t, get_size, 40);
TG_ABI_OFF(clap_plugin_gui_t, can_resize, 48);
TG_ABI_OFF(clap_plugin_gui_t, get_resize_hints, 56);
TG_ABI_OFF(clap_plugin_gui_t, adjust_size, 64);
TG_ABI_OFF(clap_plugin_gui_t, set_size, 72);
TG_ABI_OFF(clap_plugin_gui_t, set_parent, 80);
TG_ABI_OFF(clap_plugin_gui_t, set_transient, 88);
TG_ABI_OFF(clap_plugin_gui_t, suggest_title, 96);
// show and hide share one signature, so swapping them would still compile; the offsets catch it.
TG_ABI_OFF(clap_plugin_gui_t, show, 104);
TG_ABI_OFF(clap_plugin_gui_t, hide, 112);
TG_ABI_ALIGN(clap_plugin_gui_t, 8);

// Five pointers of 8 bytes, with closed as the last at 4 * 8 = 32, so an added or dropped slot
// breaks the build.
TG_ABI_SIZE(clap_host_gui_t, 40);
TG_ABI_OFF(clap_host_gui_t, closed, 32);
TG_ABI_SIZE(clap_plugin_posix_fd_support_t, 8);
TG_ABI_SIZE(clap_host_posix_fd_support_t, 24);
TG_ABI_OFF(clap_host_posix_fd_support_t, unregister_fd, 16);
TG_ABI_SIZE(clap_plugin_timer_support_t, 8);
TG_ABI_SIZE(clap_host_timer_support_t, 16);
TG_ABI_OFF(clap_host_timer_support_t, unregister_timer, 8);

#endif
