// The editor on X11 through xcb, drawn with cairo into a back buffer and copied to the
// window where something changed. xcb rather than Xlib: a protocol error (a host's
// window that is gone) comes back as a reply here instead of ending the host's process.
#include "ui/editor.h"

#include <cairo-xcb.h>
#include <cairo.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tg::ui {
namespace {

using namespace metrics;

// Components run from 0 to 1, the range cairo takes, not 0 to 255.
struct rgb {
  double r, g, b;
};
// Takes 0xRRGGBB. For 0xe5a443 the shifts give 229, 164 and 67, so about 0.898, 0.643 and 0.263.
constexpr rgb hex(uint32_t c) {
  return {((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0};
}
// One identity for the six: dark panels, one amber accent.
constexpr rgb kBackground = hex(0x1b1e23), kHeaderBg = hex(0x23272e), kPanel = hex(0x262a31),
              kBorder = hex(0x363c45), kText = hex(0xdde2e8), kDim = hex(0x8d96a0),
              kAccent = hex(0xe5a443), kTrack = hex(0x3b424c), kSegment = hex(0x30353d),
              kOnText = hex(0x1b1e23);

void set(cairo_t* cr, rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// The face and size stay on the context until the next call or a cairo_restore, so text must be
// measured and drawn after the font it needs is set.
void font(cairo_t* cr, double size, bool bold = false) {
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

// Text centred in a box horizontally, on the given baseline.
void text_centred(cairo_t* cr, const char* s, double cx, double baseline, double max_w) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  double w = e.x_advance;
  // The squeeze is horizontal and keeps the height: a text 120 wide in a 60 wide box is drawn at x
  // scale 0.5, starting at cx - 30. The translate comes before the scale so that this start is
  // still in unscaled units.
  if (w > max_w && w > 0) {  // shrink a long text rather than spill into a neighbour
    cairo_save(cr);
    cairo_translate(cr, cx - max_w / 2, baseline);
    cairo_scale(cr, max_w / w, 1.0);
    cairo_move_to(cr, 0, 0);
    cairo_show_text(cr, s);
    cairo_restore(cr);
    return;
  }
  cairo_move_to(cr, cx - w / 2, baseline);
  cairo_show_text(cr, s);
}

// Leaves the path on the context for the caller to fill or stroke. Cairo joins the four corner
// arcs with straight edges, and the new sub-path keeps it from first drawing a line from wherever
// the current point was.
void rounded(cairo_t* cr, const rect& r, double rad) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.w - rad, r.y + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.w - rad, r.y + r.h - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, r.x + rad, r.y + r.h - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + rad, r.y + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Keysyms the editor reads (X11's keysymdef values).
constexpr uint32_t kBackSpace = 0xff08, kReturn = 0xff0d, kEscape = 0xff1b, kKpEnter = 0xff8d,
                   kKp0 = 0xffb0, kKp9 = 0xffb9, kKpDecimal = 0xffae, kKpSubtract = 0xffad,
                   kKpAdd = 0xffab;

constexpr uint32_t kDoubleClickMs = 400;
constexpr double kDragPixels = 200.0;  // a full sweep of a knob, at 1x
// Divides the speed of a drag: 200 pixels for a full sweep become 2000 at 1x.
constexpr double kFine = 0.1;          // with Shift

// Nothing but the destructor may be used until open() has succeeded. Layout rectangles are in 1x
// units; scale_ turns them into window pixels. Input and host changes set shown_ and the dirty
// flags, and flush_dirty() turns those into drawing.
class x11_editor final : public editor {
 public:
  x11_editor(const model& m, link& l, bool floating) : m_(m), link_(l), floating_(floating) {
    L_ = make_layout(m);
    shown_.resize(m.n_params);
    // Starting from the link's values makes the first paint right and lets the timer look for
    // later differences alone.
    for (uint32_t i = 0; i < m.n_params; ++i) shown_[i] = l.value(i);
    dirty_.assign(m.n_params, false);
  }

  // Also cleans up after an open() that stopped halfway, so each handle is tested before it is
  // released. The surfaces go first because they use both the device and the connection.
  ~x11_editor() override {
    destroy_surfaces();
    // cairo keeps a device per connection, found again by the connection's address: it
    // must be finished before the connection goes, or a later connection at the same
    // address would meet the old one's records.
    if (device_) {
      cairo_device_finish(device_);
      cairo_device_destroy(device_);
    }
    if (conn_) {
      if (win_) xcb_destroy_window(conn_, win_);
      xcb_flush(conn_);
      xcb_disconnect(conn_);
    }
  }

  bool open() {
    int screen_no = 0;
    conn_ = xcb_connect(nullptr, &screen_no);
    // xcb_connect returns an object even when it fails, so the error test is what detects a
    // missing display. That object still has to be disconnected, which the destructor does.
    if (!conn_ || xcb_connection_has_error(conn_)) return false;
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Steps to the screen the display name chose. If the server has fewer screens, rem reaches
    // zero and opening fails.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    screen_ = it.data;
    // Cairo wants the visual's whole description, while the screen gives just its id.
    visual_ = find_visual(screen_, screen_->root_visual);
    if (!visual_) return false;
    atoms();
    keymap(setup);
    w_ = uint32_t(std::lround(L_.width * scale_));
    h_ = uint32_t(std::lround(L_.height * scale_));
    win_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK |
                          XCB_CW_COLORMAP;
    // The server reads these in the order of the mask's bits, lowest first: back pixel, border
    // pixel, event mask, colormap. A new attribute must go in at its bit's place, not simply at
    // the end.
    const uint32_t values[] = {
        0x1b1e23, 0,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
            XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS |
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_LEAVE_WINDOW,
        screen_->default_colormap};
    // The root's depth and visual, named rather than copied from a parent whose visual
    // may be one cairo was not told about.
    xcb_void_cookie_t c = xcb_create_window_checked(
        conn_, screen_->root_depth, win_, screen_->root, 0, 0, uint16_t(w_), uint16_t(h_), 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, mask, values);
    // Waits for the server's answer, so a refused window is known here. win_ goes back to zero to
    // keep the destructor from destroying a window that never existed.
    if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
      std::free(e);
      win_ = 0;
      return false;
    }
    // With this protocol set, the window manager's close button sends a client message, handled in
    // handle(), instead of cutting the connection.
    if (floating_) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, wm_protocols_, XCB_ATOM_ATOM, 32, 1,
                          &wm_delete_);
      set_title(m_.name);
    }
    const uint32_t xembed_info[] = {0, 0};  // version 0, not mapped yet
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, xembed_info_, xembed_info_, 32, 2,
                        xembed_info);
    make_surfaces();
    xcb_flush(conn_);
    return true;
  }

  int fd() const override { return conn_ ? xcb_get_file_descriptor(conn_) : -1; }
  unsigned long window() const override { return win_; }

  // Valid for an embedded editor alone; a floating one, or a zero parent, is refused. The checked
  // request reports a parent that no longer exists as false.
  bool set_parent(unsigned long parent) override {
    if (floating_ || !parent) return false;
    xcb_void_cookie_t c = xcb_reparent_window_checked(conn_, win_, xcb_window_t(parent), 0, 0);
    if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
      std::free(e);
      return false;
    }
    return true;
  }

  // The counterpart of set_parent() for a floating window: it stays top level and is merely marked
  // as belonging to the host's window.
  bool set_transient(unsigned long parent) override {
    if (!floating_ || !parent) return false;
    const xcb_window_t p = xcb_window_t(parent);
    xcb_void_cookie_t c = xcb_change_property_checked(conn_, XCB_PROP_MODE_REPLACE, win_,
                                                      XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                                                      32, 1, &p);
    if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
      std::free(e);
      return false;
    }
    return true;
  }

  void set_title(const char* title) override {
    if (!title) return;
    // The length is in bytes, since both properties use 8-bit units.
    const uint32_t n = uint32_t(std::strlen(title));
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        n, title);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, net_wm_name_, utf8_, 8, n, title);
    xcb_flush(conn_);
  }

  bool set_scale(double s) override {
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(s >= kMinScale && s <= kMaxScale)) return false;
    scale_ = s;
    resize(uint32_t(std::lround(L_.width * s)), uint32_t(std::lround(L_.height * s)));
    return true;
  }

  void size(uint32_t& w, uint32_t& h) const override {
    w = w_;
    h = h_;
  }

  // Answers with the layout's own proportions at the scale fit() picks, without changing the
  // window. For a 400 by 300 layout asked for 1000 by 600, the scale is min(2.5, 2) = 2 and the
  // answer 800 by 600, if the limits allow 2. Below kMinScale the answer is larger than the
  // request.
  bool adjust_size(uint32_t& w, uint32_t& h) const override {
    const double s = fit(w, h);
    w = uint32_t(std::lround(L_.width * s));
    h = uint32_t(std::lround(L_.height * s));
    return true;
  }

  bool set_size(uint32_t w, uint32_t h) override {
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return false;
    // The window takes exactly the size asked for, while the content keeps its proportions. What
    // is left over at the right or bottom is background.
    scale_ = fit(w, h);
    resize(w, h);
    return true;
  }

  bool show() override {
    xcb_map_window(conn_, win_);
    // The second word is the XEMBED mapped flag, which tells an embedder that the window wants to
    // be visible.
    const uint32_t xembed_info[] = {0, 1};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, xembed_info_, xembed_info_, 32, 2,
                        xembed_info);
    visible_ = true;
    // A full draw fills the back buffer, so expose events that follow the mapping can be served by
    // copying from it.
    all_dirty_ = true;
    flush_dirty();
    return true;
  }

  bool hide() override {
    xcb_unmap_window(conn_, win_);
    visible_ = false;
    // The button release of a drag may not reach a hidden window, so an open gesture is closed
    // here; otherwise the host would go on waiting for its end.
    cancel_gestures();
    xcb_flush(conn_);
    return true;
  }

  void on_fd() override {
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    // Drawing waits for the tick, so a fast drag still redraws at most 30 times a second.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      handle(ev);
      std::free(ev);
    }
    xcb_flush(conn_);
  }

  void on_timer() override {
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    // Events may already sit in xcb's queue, read from the socket while a request waited for its
    // reply. The descriptor does not become readable for those, so the timer drains the queue as
    // well.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      handle(ev);
      std::free(ev);
    }
    for (uint32_t i = 0; i < m_.n_params; ++i) {
      // The knob under the mouse keeps the user's value, and a parameter the link does not report
      // as settled is left alone until a later tick.
      if (int(i) == drag_id_ || !link_.settled(i)) continue;
      const double v = link_.value(i);
      if (v != shown_[i]) {
        shown_[i] = v;
        dirty_[i] = true;
        view_dirty_ = true;
      }
    }
    if (m_.view_meter) {
      // Peaks fall back between the blocks that measured them, and when the host stops
      // sending blocks; below -40 dB they show as nothing.
      meter fresh;
      // Without a new reading the peaks count as zero, so the shown ones decay. A peak of 1.0 goes
      // to 0.8, then 0.64, and drops to zero on the 21st tick, when it would be about 0.009.
      if (!link_.read_meter(fresh)) fresh = meter{};
      auto fall = [](float now, float shown) {
        const float v = std::max(now, shown * 0.8f);
        return v < 0.01f ? 0.0f : v;
      };
      const float in = fall(fresh.in_peak, meter_.in_peak);
      const float out = fall(fresh.out_peak, meter_.out_peak);
      // Changes of 0.005 or less do not redraw the view, so a steady level costs no drawing.
      if (std::fabs(in - meter_.in_peak) > 0.005f || std::fabs(out - meter_.out_peak) > 0.005f ||
          ((in == 0.0f) != (meter_.in_peak == 0.0f)))
        view_dirty_ = true;
      meter_.in_peak = in;
      meter_.out_peak = out;
    }
    flush_dirty();
  }

  bool broken() const override { return !conn_ || xcb_connection_has_error(conn_); }

  bool control_rect(uint32_t id, rect& out) const override {
    const control_layout* c = L_.find(id);
    if (!c) return false;
    out = {c->area.x * scale_, c->area.y * scale_, c->area.w * scale_, c->area.h * scale_};
    return true;
  }

 private:
  // The result points into the setup data owned by the connection: it must not be freed and is
  // valid until the disconnect.
  static xcb_visualtype_t* find_visual(xcb_screen_t* s, xcb_visualid_t id) {
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == id) return v.data;
    return nullptr;
  }

  // A blocking round trip. The zero argument makes the server create an atom it does not know yet;
  // a failed request gives XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  void atoms() {
    wm_protocols_ = atom("WM_PROTOCOLS");
    wm_delete_ = atom("WM_DELETE_WINDOW");
    xembed_info_ = atom("_XEMBED_INFO");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }

  // Copies the server's table, a flat array with per_key_ entries for each keycode, because the
  // reply is freed here. If the request fails, per_key_ stays zero and keysym() returns 0 for
  // every key.
  void keymap(const xcb_setup_t* setup) {
    min_key_ = setup->min_keycode;
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, count), nullptr);
    if (!r) return;
    per_key_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  uint32_t keysym(uint8_t code, bool shift) const {
    if (per_key_ == 0 || code < min_key_) return 0;
    // With min_key_ 8 and 7 entries per key, code 38 starts at (38 - 8) * 7 = 210: entry 210 is
    // the plain symbol, 211 the shifted one.
    const size_t base = size_t(code - min_key_) * per_key_;
    if (base + 1 >= keysyms_.size()) return base < keysyms_.size() ? keysyms_[base] : 0;
    const uint32_t lo = keysyms_[base], hi = keysyms_[base + 1];
    // The keypad has its digits in the second column, so they are taken from there whatever the
    // state of Shift or Num Lock.
    if ((hi >= kKp0 && hi <= kKp9) || hi == kKpDecimal) return hi;  // the keypad's digits
    return shift && hi ? hi : lo;
  }

  // The largest scale at which the layout fits in both directions, held within the limits. A
  // quotient that is not finite counts as 1.
  double fit(uint32_t w, uint32_t h) const {
    const double s = std::min(double(w) / L_.width, double(h) / L_.height);
    return std::clamp(std::isfinite(s) ? s : 1.0, kMinScale, kMaxScale);
  }

  // Callers set scale_ first, because the redraw at the end uses it. The surfaces have a fixed
  // size and must be made anew. While hidden nothing is drawn, and all_dirty_ stays set for
  // show().
  void resize(uint32_t w, uint32_t h) {
    w_ = w;
    h_ = h;
    const uint32_t v[] = {w, h};
    xcb_configure_window(conn_, win_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    destroy_surfaces();
    make_surfaces();
    all_dirty_ = true;
    flush_dirty();
  }

  void make_surfaces() {
    win_surface_ = cairo_xcb_surface_create(conn_, win_, visual_, int(w_), int(h_));
    // One reference is kept for the life of the editor, since the surfaces that lead to the device
    // are replaced on every resize and the destructor still needs it.
    if (!device_) device_ = cairo_device_reference(cairo_surface_get_device(win_surface_));
    back_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(w_), int(h_));
    // The new back buffer is blank, so an expose must not copy from it before a full draw.
    drawn_ = false;
  }
  void destroy_surfaces() {
    if (win_surface_) cairo_surface_destroy(win_surface_);
    if (back_) cairo_surface_destroy(back_);
    win_surface_ = back_ = nullptr;
  }

  // ---- input ----

  void handle(xcb_generic_event_t* ev) {
    // The top bit marks events sent by another client, such as a window manager's close message;
    // without the mask they would match no case.
    switch (ev->response_type & 0x7f) {
      case XCB_EXPOSE: {
        auto* e = reinterpret_cast<xcb_expose_event_t*>(ev);
        // Uncovered areas are copied from the back buffer without redrawing. If there is no
        // picture yet, the flag leaves the work to the next tick.
        if (!drawn_) {
          all_dirty_ = true;
        } else {
          present_pixels(e->x, e->y, e->width, e->height);
        }
        break;
      }
      case XCB_BUTTON_PRESS:
        press(*reinterpret_cast<xcb_button_press_event_t*>(ev));
        break;
      case XCB_BUTTON_RELEASE: {
        auto* e = reinterpret_cast<xcb_button_release_event_t*>(ev);
        // The gesture is ended just when a change began it; a click without movement sent no
        // begin.
        if (e->detail == 1 && drag_id_ >= 0) {
          if (drag_begun_) link_.end(uint32_t(drag_id_));
          drag_id_ = -1;
        }
        break;
      }
      case XCB_MOTION_NOTIFY:
        motion(*reinterpret_cast<xcb_motion_notify_event_t*>(ev));
        break;
      case XCB_KEY_PRESS:
        key(*reinterpret_cast<xcb_key_press_event_t*>(ev));
        break;
      case XCB_CLIENT_MESSAGE: {
        auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (e->type == wm_protocols_ && e->data.data32[0] == wm_delete_) {
          // Hiding comes first, so an open gesture has ended by the time the link hears of the
          // closing.
          hide();
          link_.closed();
        }
        break;
      }
      default:
        break;
    }
  }

  // The one place where a new value reaches the link. Callers may pass values out of range, and
  // must have begun a gesture unless id is the one being dragged.
  void edit(uint32_t id, double v) {
    const param_model& p = m_.params[id];
    v = std::clamp(v, p.min_value, p.max_value);
    // The second clamp matters when a limit is not whole: with a maximum of 3.5, rounding gives 4,
    // which is brought back to 3.5.
    if (p.stepped) v = std::clamp(std::round(v), p.min_value, p.max_value);
    if (v == shown_[id]) return;
    // A drag's gesture begins with its first change, so a click that moves nothing
    // leaves no empty gesture in the host's undo history.
    if (int(id) == drag_id_ && !drag_begun_) {
      drag_begun_ = true;
      link_.begin(id);
    }
    shown_[id] = v;
    link_.change(id, v);
    dirty_[id] = true;
    view_dirty_ = true;
  }
  // For changes complete in themselves: wheel steps, segment clicks, typed values and resets. Each
  // becomes one gesture of begin, change and end.
  void single_edit(uint32_t id, double v) {
    link_.begin(id);
    shown_[id] = std::nan("");  // sends the value even when it equals the shown one
    edit(id, v);
    link_.end(id);
  }

  void cancel_gestures() {
    if (drag_id_ >= 0 && drag_begun_) link_.end(uint32_t(drag_id_));
    drag_id_ = -1;
    stop_editing(false);
  }

  void press(const xcb_button_press_event_t& e) {
    // Event positions are window pixels; dividing by the scale puts them in the layout's units for
    // hit testing.
    const double x = e.event_x / scale_, y = e.event_y / scale_;
    const bool shift = e.state & XCB_MOD_MASK_SHIFT;
    const control_layout* c = L_.hit(x, y);
    // A press outside the control being typed into commits its text, as Return does. This comes
    // before the early return, so a press on empty background commits too.
    if (editing_ >= 0 && (!c || int(c->id) != editing_)) stop_editing(true);
    if (!c) return;
    const param_model& p = m_.params[c->id];
    // X11 reports the wheel as buttons 4 (up) and 5 (down). A notch moves a stepped parameter by 1
    // and others by a hundredth of their normalised range, or a thousandth with Shift; edit()
    // stops it at the limits.
    if (e.detail == 4 || e.detail == 5) {
      const double dir = e.detail == 4 ? 1.0 : -1.0;
      if (p.stepped) {
        single_edit(c->id, shown_[c->id] + dir);
      } else {
        const double n = to_norm(p, shown_[c->id]) + dir * (shift ? 0.001 : 0.01);
        single_edit(c->id, from_norm(p, n));
      }
      return;
    }
    if (e.detail != 1) return;
    // Key presses go to the window with the focus, so typing a value needs it. The event's own
    // time lets the server ignore this request if the focus has changed since.
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_PARENT, win_, e.time);
    // Server times are unsigned 32-bit milliseconds, so the difference stays right when the
    // counter wraps.
    const bool dbl = int(c->id) == last_click_id_ && e.time - last_click_time_ < kDoubleClickMs;
    last_click_id_ = int(c->id);
    last_click_time_ = e.time;
    if (dbl) {
      // Forgetting the click keeps a third quick one from counting as another double click. The
      // first click may have opened the text box, so its text is dropped before the default is
      // set.
      last_click_id_ = -1;
      stop_editing(false);
      single_edit(c->id, p.default_value);
      return;
    }
    switch (c->kind) {
      case control_kind::knob:
        if (c->value.contains(x, y)) {
          start_editing(c->id);
          return;
        }
        // Records where the drag starts; motion() computes from this point. No gesture is begun
        // yet, as the press itself changes nothing.
        drag_id_ = int(c->id);
        drag_y_ = e.event_y;
        drag_shift_ = shift;
        drag_norm_ = to_norm(p, shown_[c->id]);
        drag_begun_ = false;
        break;
      case control_kind::choice: {
        if (!c->body.contains(x, y)) return;
        // Must match the grid in draw_control(). With 3 segments per row in a body 180 wide, each
        // is 60 wide: a press 130 from the left in the second row gives column 2, row 1, segment
        // 5.
        const double sw = c->body.w / c->per_row;
        const int col = std::clamp(int((x - c->body.x) / sw), 0, c->per_row - 1);
        const int row = int((y - c->body.y) / kChoiceRowH);
        const int seg = row * c->per_row + col;
        // The last row may be partly empty; a press on a missing segment does nothing.
        if (seg < c->n_segments) single_edit(c->id, p.min_value + seg);
        break;
      }
      case control_kind::number:
        start_editing(c->id);
        break;
    }
  }

  void motion(const xcb_motion_notify_event_t& e) {
    if (drag_id_ < 0) return;
    const param_model& p = m_.params[uint32_t(drag_id_)];
    const bool shift = e.state & XCB_MOD_MASK_SHIFT;
    const double travel = kDragPixels * scale_ * (drag_shift_ ? 1.0 / kFine : 1.0);
    // Measured from the drag's start, not the last event, so small moves add up even for a stepped
    // parameter. At 1x, 50 pixels up add 0.25, or 0.025 with Shift; y grows downwards, hence the
    // order of the subtraction.
    const double n = drag_norm_ + (drag_y_ - e.event_y) / travel;
    if (shift != drag_shift_) {  // Shift pressed or let go mid-drag: go on from here
      // The position so far, computed at the old speed, becomes the new start, so the knob does
      // not jump. Clamping drops any distance the mouse went past an end.
      drag_norm_ = std::clamp(n, 0.0, 1.0);
      drag_y_ = e.event_y;
      drag_shift_ = shift;
    }
    edit(uint32_t(drag_id_), from_norm(p, n));
  }

  // The box opens empty, so typing replaces the old value. Leaving it empty keeps that value.
  void start_editing(uint32_t id) {
    editing_ = int(id);
    text_.clear();
    dirty_[id] = true;
  }
  void stop_editing(bool commit) {
    if (editing_ < 0) return;
    const uint32_t id = uint32_t(editing_);
    editing_ = -1;
    dirty_[id] = true;
    double v;
    // Empty text, text the model cannot parse and values that are not finite leave the parameter
    // alone. v is read just after a successful parse.
    if (commit && !text_.empty() && m_.parse(id, text_.c_str(), &v) && std::isfinite(v))
      single_edit(id, v);
    text_.clear();
  }

  void key(const xcb_key_press_event_t& e) {
    if (editing_ < 0) return;
    uint32_t k = keysym(e.detail, e.state & XCB_MOD_MASK_SHIFT);
    // Keypad keysyms become the characters they stand for, so 0xffb5 turns into '5'. Other
    // printable keys need no mapping, as their keysyms equal their ASCII codes.
    if (k >= kKp0 && k <= kKp9) k = '0' + (k - kKp0);
    if (k == kKpDecimal) k = '.';
    if (k == kKpSubtract) k = '-';
    if (k == kKpAdd) k = '+';
    if (k == kReturn || k == kKpEnter) {
      stop_editing(true);
    } else if (k == kEscape) {
      stop_editing(false);
    } else if (k == kBackSpace) {
      if (!text_.empty()) text_.pop_back();
    } else if (k >= 0x20 && k < 0x7f && text_.size() < 40) {
      text_.push_back(char(k));
    }
    dirty_[uint32_t(editing_ >= 0 ? editing_ : 0)] = true;
  }

  // ---- drawing ----

  void flush_dirty() {
    // The dirty flags stay set while hidden, and show() then draws everything.
    if (!visible_ || !back_) return;
    cairo_t* cr = cairo_create(back_);
    // From here on the drawing code works in the layout's 1x units.
    cairo_scale(cr, scale_, scale_);
    if (all_dirty_ || !drawn_) {
      draw_all(cr);
      all_dirty_ = false;
      drawn_ = true;
      std::fill(dirty_.begin(), dirty_.end(), false);
      view_dirty_ = false;
      cairo_destroy(cr);
      present_pixels(0, 0, int(w_), int(h_));
      return;
    }
    for (uint32_t i = 0; i < m_.n_params; ++i) {
      if (!dirty_[i]) continue;
      // Cleared even when the parameter has no control in the layout, so it is not looked up again
      // on each tick.
      dirty_[i] = false;
      if (const control_layout* c = L_.find(i)) {
        draw_control(cr, *c, true);
        present(c->area);
      }
    }
    if (view_dirty_) {
      view_dirty_ = false;
      draw_view(cr);
      present(L_.view);
    }
    cairo_destroy(cr);
  }

  void present(const rect& r) {
    // Rounds outwards so that partly covered edge pixels are copied too: at scale 1.5, x from 11
    // to 16 is 16.5 to 24, copied as 16 to 24.
    const int x0 = int(std::floor(r.x * scale_)), y0 = int(std::floor(r.y * scale_));
    const int x1 = int(std::ceil((r.x + r.w) * scale_)), y1 = int(std::ceil((r.y + r.h) * scale_));
    present_pixels(x0, y0, x1 - x0, y1 - y0);
  }
  void present_pixels(int x, int y, int w, int h) {
    if (!win_surface_ || !back_) return;
    // Finishes pending drawing in the back buffer before it is used as a source. After the copy,
    // the window surface's flush hands cairo's requests to xcb, and xcb_flush sends them.
    cairo_surface_flush(back_);
    cairo_t* cr = cairo_create(win_surface_);
    cairo_set_source_surface(cr, back_, 0, 0);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(win_surface_);
    xcb_flush(conn_);
  }

  void draw_all(cairo_t* cr) {
    set(cr, kBackground);
    cairo_paint(cr);
    // The header: the vendor's name above the plug-in's.
    set(cr, kHeaderBg);
    // A window wider than the scaled layout still gets a full header: 1200 pixels at scale 2 are
    // 600 units.
    cairo_rectangle(cr, 0, 0, std::max(L_.width, w_ / scale_), kHeader);
    cairo_fill(cr);
    set(cr, kAccent);
    cairo_rectangle(cr, 0, kHeader - 2, std::max(L_.width, w_ / scale_), 2);
    cairo_fill(cr);
    font(cr, 10, true);
    set(cr, kDim);
    cairo_move_to(cr, kMargin, 17);
    cairo_show_text(cr, m_.vendor);
    font(cr, 19, true);
    set(cr, kText);
    cairo_move_to(cr, kMargin, 38);
    cairo_show_text(cr, m_.name);
    for (const auto& g : L_.groups) {
      set(cr, kPanel);
      rounded(cr, g.area, 6);
      cairo_fill_preserve(cr);
      set(cr, kBorder);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      font(cr, 10, true);
      set(cr, kDim);
      cairo_move_to(cr, g.area.x + 10, g.area.y + 16);
      cairo_show_text(cr, g.title);
    }
    // No clearing is needed, because the group panels have just been painted underneath.
    for (const auto& c : L_.controls) draw_control(cr, c, false);
    draw_view(cr);
  }

  // With clear set, the old picture is erased with the panel colour first; otherwise new text
  // would land on top of the old. The clip keeps drawing inside the area that flush_dirty() copies
  // to the window.
  void draw_control(cairo_t* cr, const control_layout& c, bool clear) {
    const param_model& p = m_.params[c.id];
    const double v = shown_[c.id];
    cairo_save(cr);
    cairo_rectangle(cr, c.area.x, c.area.y, c.area.w, c.area.h);
    cairo_clip(cr);
    if (clear) {
      set(cr, kPanel);
      cairo_paint(cr);
    }
    char text[128];
    m_.format(c.id, v, text, sizeof text);
    font(cr, 11);
    set(cr, kText);
    switch (c.kind) {
      case control_kind::knob: {
        text_centred(cr, p.name, c.area.x + c.area.w / 2, c.area.y + 13, c.area.w - 4);
        const double cx = c.body.x + c.body.w / 2, cy = c.body.y + c.body.h / 2;
        const double r = c.body.w / 2 - 3;
        // Cairo's angles run clockwise on screen, so the sweep goes from lower left over the top
        // to lower right, 270 degrees. A normalised 0.5 gives 1.5 pi, straight up.
        const double a0 = 0.75 * M_PI, a1 = 2.25 * M_PI;
        const double n = to_norm(p, v);
        // A range around zero fills from zero, so a centred value shows as "nothing".
        const double n0 = (p.min_value < 0 && p.max_value > 0) ? to_norm(p, 0.0) : 0.0;
        cairo_new_path(cr);  // the name's text left the current point at its end
        cairo_set_line_width(cr, 4);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        set(cr, kTrack);
        cairo_arc(cr, cx, cy, r, a0, a1);
        cairo_stroke(cr);
        set(cr, kAccent);
        // The arc runs between the value and its origin, whichever comes first. For -24 to 24 on a
        // linear scale the origin is 0.5, and 12 is 0.75, which fills 1.5 pi to 1.875 pi.
        const double aa = a0 + (a1 - a0) * std::min(n, n0), ab = a0 + (a1 - a0) * std::max(n, n0);
        // The small minimum length leaves a round dot when the value sits at its origin.
        cairo_arc(cr, cx, cy, r, aa, std::max(ab, aa + 0.01));
        cairo_stroke(cr);
        set(cr, kSegment);
        cairo_arc(cr, cx, cy, r - 6, 0, 2 * M_PI);
        cairo_fill(cr);
        const double a = a0 + (a1 - a0) * n;
        set(cr, kText);
        cairo_set_line_width(cr, 2.5);
        cairo_move_to(cr, cx + std::cos(a) * (r - 16), cy + std::sin(a) * (r - 16));
        cairo_line_to(cr, cx + std::cos(a) * (r - 6), cy + std::sin(a) * (r - 6));
        cairo_stroke(cr);
        draw_value(cr, c, text, false);
        break;
      }
      case control_kind::choice: {
        cairo_move_to(cr, c.area.x + 6, c.area.y + 13);
        cairo_show_text(cr, p.name);
        // The inverse of the press handler's sum: with a minimum of 1, value 3 selects segment 2.
        const int sel = int(std::lround(v - p.min_value));
        const double sw = c.body.w / c.per_row;
        for (int i = 0; i < c.n_segments; ++i) {
          const rect s = {c.body.x + (i % c.per_row) * sw + 1, c.body.y + (i / c.per_row) * kChoiceRowH + 1,
                          sw - 2, kChoiceRowH - 4};
          set(cr, i == sel ? kAccent : kSegment);
          rounded(cr, s, 4);
          cairo_fill(cr);
          char label[64];
          segment_label(p, i, label, sizeof label);
          set(cr, i == sel ? kOnText : kText);
          font(cr, 11, i == sel);
          text_centred(cr, label, s.x + s.w / 2, s.y + s.h / 2 + 4, s.w - 6);
        }
        break;
      }
      case control_kind::number:
        cairo_move_to(cr, c.area.x + 6, c.area.y + 13);
        cairo_show_text(cr, p.name);
        draw_value(cr, c, text, true);
        break;
    }
    cairo_restore(cr);
  }

  // The value text, or the text being typed into its box.
  void draw_value(cairo_t* cr, const control_layout& c, const char* text, bool boxed) {
    // A knob's value has no box until it is being typed; a number's box is there in both states.
    const bool editing = editing_ == int(c.id);
    if (boxed || editing) {
      set(cr, editing ? kBackground : kSegment);
      rounded(cr, c.value, 4);
      cairo_fill_preserve(cr);
      set(cr, editing ? kAccent : kBorder);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    }
    font(cr, 11);
    set(cr, kText);
    const double base = c.value.y + c.value.h / 2 + 4;
    if (editing) {
      std::string shown = text_ + "|";
      text_centred(cr, shown.c_str(), c.value.x + c.value.w / 2, base, c.value.w - 6);
    } else {
      text_centred(cr, text, c.value.x + c.value.w / 2, base, c.value.w - 6);
    }
  }

  // Redraws the whole view, background included, since the picture may depend on any parameter or
  // on the meter.
  void draw_view(cairo_t* cr) {
    const rect& r = L_.view;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    set(cr, kBackground);
    cairo_paint(cr);
    set(cr, kPanel);
    rounded(cr, r, 6);
    cairo_fill_preserve(cr);
    set(cr, kBorder);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    font(cr, 10, true);
    set(cr, kDim);
    cairo_move_to(cr, r.x + 10, r.y + 16);
    cairo_show_text(cr, m_.view_title ? m_.view_title : "");
    if (m_.view) {
      const rect inner = {r.x + 10, r.y + 24, r.w - 20, r.h - 34};
      cairo_rectangle(cr, inner.x, inner.y, inner.w, inner.h);
      cairo_clip(cr);
      // The model's drawing gets its own origin at the inner corner and cannot paint outside the
      // inner area. The restore at the end undoes the clip and the shift.
      cairo_translate(cr, inner.x, inner.y);
      font(cr, 10);
      // It gets the values on screen rather than the link's, so the picture follows a drag
      // together with the knob.
      m_.view(cr, inner.w, inner.h, shown_.data(), meter_);
    }
    cairo_restore(cr);
  }

  // The model and the link are not owned and must outlive the editor.
  const model& m_;
  link& link_;
  const bool floating_;
  layout L_;
  // Indexed by parameter id, like dirty_: the value each control shows, which during an edit is
  // the user's.
  std::vector<double> shown_;
  std::vector<bool> dirty_;
  // drawn_ tells whether the back buffer holds a complete picture at the current size; all_dirty_
  // asks for a new one.
  bool view_dirty_ = false, all_dirty_ = true, drawn_ = false, visible_ = false;
  meter meter_;

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_visualtype_t* visual_ = nullptr;
  xcb_window_t win_ = 0;
  cairo_surface_t* win_surface_ = nullptr;
  cairo_surface_t* back_ = nullptr;
  cairo_device_t* device_ = nullptr;
  // The window's size in pixels, which need not be the layout's size times scale_ after
  // set_size().
  uint32_t w_ = 0, h_ = 0;
  double scale_ = 1.0;
  xcb_atom_t wm_protocols_ = 0, wm_delete_ = 0, xembed_info_ = 0, net_wm_name_ = 0, utf8_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  uint8_t min_key_ = 8, per_key_ = 0;

  // The parameter being dragged, or -1. drag_y_ is in window pixels, drag_norm_ in the normalised
  // range, and drag_begun_ tells whether the link has been given a begin that still needs its end.
  int drag_id_ = -1;
  double drag_y_ = 0, drag_norm_ = 0;
  bool drag_shift_ = false, drag_begun_ = false;
  int last_click_id_ = -1;
  xcb_timestamp_t last_click_time_ = 0;
  // The parameter whose value is being typed, or -1; text_ holds what has been typed so far.
  int editing_ = -1;
  std::string text_;
};

}  // namespace

// Keeps unloading the plug-in from taking these libraries out of the process with it. The handles
// are dropped on purpose, and a library that is not loaded is left so.
void editor::keep_libraries_loaded() {
  // Both are loaded already, as the plug-in's own dependencies: RTLD_NOLOAD finds them,
  // RTLD_NODELETE keeps them.
  for (const char* lib : {"libcairo.so.2", "libxcb.so.1"})
    dlopen(lib, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

// Returns a hidden window, or nullptr when opening fails, in which case the destructor releases
// whatever had been set up.
std::unique_ptr<editor> editor::create(const model& m, link& l, bool floating) {
  auto e = std::make_unique<x11_editor>(m, l, floating);
  if (!e->open()) return nullptr;
  return e;
}

}  // namespace tg::ui
