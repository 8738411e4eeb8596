// X11 for tests of the editor: a private Xvfb server, a host's parent window, the
// screenshots and the mouse and keys (XTest) a user would give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace tg::host {

// An Xvfb on a display number it picks itself (-displayfd); DISPLAY names it while it runs.
class xvfb {
 public:
  xvfb();
  ~xvfb();
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

struct image {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom
  uint32_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
  bool save_png(const std::string& path) const;
  // Distinct colours within a rectangle (clipped to the image).
  size_t colours(int x, int y, int w, int h) const;
  // Pixels in a rectangle that differ from `other` (same size).
  size_t differing(const image& other, int x, int y, int w, int h) const;
};

class x_display {
 public:
  x_display();  // opens DISPLAY; ok() is false when there is none
  ~x_display();
  x_display(const x_display&) = delete;
  x_display& operator=(const x_display&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // A mapped top-level window at (0, 0), as a host's plug-in frame would be.
  unsigned long make_window(uint32_t w, uint32_t h);
  void destroy_window(unsigned long w);
  image grab(unsigned long window, uint32_t w, uint32_t h);
  std::string window_name(unsigned long window);
  // The first child of a window, 0 when it has none.
  unsigned long child(unsigned long window);
  void send_delete(unsigned long window);
  // A top-level window by its title, 0 when there is none; the window it stays above.
  unsigned long find_window(const std::string& title);
  unsigned long transient_for(unsigned long window);

  // Input through XTest, at positions relative to a window.
  void move(unsigned long window, int x, int y);
  void button(int b, bool down);
  void click(unsigned long window, int x, int y, int b = 1);
  void key(const char* keysym_name, bool shift = false);
  void type(const std::string& text);  // digits, '.', '-' and letters
  void shift(bool down);
  void sync();

 private:
  Display* dpy_ = nullptr;
};

}  // namespace tg::host
