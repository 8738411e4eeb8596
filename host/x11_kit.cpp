/*
 * Starts a private X server, then acts on its windows over an Xlib connection as a host and a user
 * would. The xvfb constructor sets DISPLAY and x_display opens whatever DISPLAY names, so the
 * server must be built first and should outlive the connection. Methods that change windows or
 * send input finish with an XSync, so the server has handled the request on return, though the
 * client that gets the event may not have reacted yet. grab turns a window into an image, which is
 * then compared or saved without the server. Apart from ok(), the x_display methods need an open
 * connection.
 */
#include "host/x11_kit.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>

extern char** environ;

namespace tg::host {

xvfb::xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The child inherits the write end under the same number, because pipe() does not set
  // close-on-exec. The server is told that number as text.
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2600x1400x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  // The server writes its display number once it accepts connections.
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  // The ten seconds apply to each byte, not to the whole number. The parent has closed its write
  // end, so a server that exits early gives end of file and ends the loop. The bytes "99\n" leave
  // num as "99" and the display as ":99".
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    num.push_back(c);
  }
  ::close(fds[0]);
  // display_ stays empty, so ok() is false, but pid_ is already set and the destructor still stops
  // the process.
  if (num.empty()) return;
  display_ = ":" + num;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

xvfb::~xvfb() {
  // pid_ is still -1 when the pipe or the spawn failed, and kill(-1) would signal every process
  // the user may signal. After a real kill, waitpid reaps the child so that no zombie remains.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
}

bool image::save_png(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
  // Cairo chooses the row length and may pad it, so rows are copied one at a time. RGB24 holds
  // each pixel in 32 bits with the top byte unused, the same layout as pixels.
  const int stride = cairo_image_surface_get_stride(s);
  cairo_surface_flush(s);
  unsigned char* d = cairo_image_surface_get_data(s);
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(d + size_t(y) * stride, &pixels[size_t(y) * width], width * 4);
  cairo_surface_mark_dirty(s);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The loop bounds do the clipping: with x = -5 and w = 10 on a 100-wide image, columns 0 to 4 are
// read. A rectangle wholly outside gives 0.
size_t image::colours(int x, int y, int w, int h) const {
  std::unordered_set<uint32_t> seen;
  for (int j = std::max(0, y); j < std::min<int>(int(height), y + h); ++j)
    for (int i = std::max(0, x); i < std::min<int>(int(width), x + w); ++i) seen.insert(at(i, j));
  return seen.size();
}

// Clips to this image only, so o must cover the same area; its pixels are read without a bounds
// check.
size_t image::differing(const image& o, int x, int y, int w, int h) const {
  size_t n = 0;
  for (int j = std::max(0, y); j < std::min<int>(int(height), y + h); ++j)
    for (int i = std::max(0, x); i < std::min<int>(int(width), x + w); ++i)
      n += at(i, j) != o.at(i, j);
  return n;
}

x_display::x_display() { dpy_ = XOpenDisplay(nullptr); }
x_display::~x_display() {
  if (dpy_) XCloseDisplay(dpy_);
}

unsigned long x_display::make_window(uint32_t w, uint32_t h) {
  const int s = DefaultScreen(dpy_);
  Window win = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), 0, 0, w, h, 0, 0, 0x000000);
  XMapWindow(dpy_, win);
  XSync(dpy_, False);
  return win;
}

void x_display::destroy_window(unsigned long w) {
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
}

image x_display::grab(unsigned long window, uint32_t w, uint32_t h) {
  XSync(dpy_, False);
  image img;
  // X requires the window to be viewable and the rectangle to lie on the screen. If no image comes
  // back, the result has zero width and height.
  XImage* xi = XGetImage(dpy_, window, 0, 0, w, h, AllPlanes, ZPixmap);
  if (!xi) return img;
  img.width = w;
  img.height = h;
  img.pixels.resize(size_t(w) * h);
  // The mask clears the byte above the colour, so that padding bits cannot make equal colours
  // differ in colours() or differing().
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.pixels[size_t(y) * w + x] = uint32_t(XGetPixel(xi, int(x), int(y))) & 0xffffff;
  XDestroyImage(xi);
  return img;
}

std::string x_display::window_name(unsigned long window) {
  char* name = nullptr;
  std::string s;
  if (XFetchName(dpy_, window, &name) && name) s = name;
  if (name) XFree(name);
  return s;
}

unsigned long x_display::child(unsigned long window) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  XSync(dpy_, False);
  if (!XQueryTree(dpy_, window, &root, &parent, &children, &n)) return 0;
  // XQueryTree lists children from the bottom of the stack to the top, so this is the lowest one.
  const unsigned long c = n ? children[0] : 0;
  if (children) XFree(children);
  return c;
}

unsigned long x_display::find_window(const std::string& title) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  XSync(dpy_, False);
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return 0;
  unsigned long found = 0;
  // Only direct children of the root are searched, and with equal titles the lowest in the stack
  // wins.
  for (unsigned int i = 0; i < n && !found; ++i)
    if (window_name(children[i]) == title) found = children[i];
  if (children) XFree(children);
  return found;
}

unsigned long x_display::transient_for(unsigned long window) {
  Window w = 0;
  return XGetTransientForHint(dpy_, window, &w) ? w : 0;
}

// Asks the client to close, as a window manager does for its close button. Nothing is destroyed
// here; the client decides. With an empty event mask the event goes to the client that created the
// window.
void x_display::send_delete(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  XSendEvent(dpy_, window, False, NoEventMask, &ev);
  XSync(dpy_, False);
}

void x_display::move(unsigned long window, int x, int y) {
  int rx, ry;
  Window c;
  // XTest wants root coordinates: for a window at (100, 50), the point (10, 20) becomes (110, 70).
  XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), x, y, &rx, &ry, &c);
  XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
  XSync(dpy_, False);
}

// Acts wherever the pointer is, so move() has to come first, as in click().
void x_display::button(int b, bool down) {
  XTestFakeButtonEvent(dpy_, unsigned(b), down, CurrentTime);
  XSync(dpy_, False);
}

void x_display::click(unsigned long window, int x, int y, int b) {
  move(window, x, y);
  button(b, true);
  button(b, false);
}

void x_display::key(const char* name, bool shift_down) {
  // A keycode names a physical key, not a character, so Shift must go down before the press and
  // come up after the release to reach the key's shifted symbol.
  const KeyCode k = XKeysymToKeycode(dpy_, XStringToKeysym(name));
  if (shift_down) shift(true);
  XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, k, False, CurrentTime);
  if (shift_down) shift(false);
  XSync(dpy_, False);
}

void x_display::type(const std::string& text) {
  // Digits and letters are their own keysym names, so '7' is sent as "7"; punctuation and the
  // space need their spelled-out names.
  for (char c : text) {
    if (c == '.') key("period");
    else if (c == '-') key("minus");
    else if (c == ' ') key("space");
    else key(std::string(1, c).c_str());
  }
}

// Leaves the key as set, so Shift can be held across mouse calls. Each press needs a matching
// release, or later input stays shifted.
void x_display::shift(bool down) {
  XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XStringToKeysym("Shift_L")), down, CurrentTime);
  XSync(dpy_, False);
}

void x_display::sync() { XSync(dpy_, False); }

}  // namespace tg::host
