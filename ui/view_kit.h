// Small drawing helpers the six views share: a plotting box with a grid, axis labels,
// curves and the editor's colours. Header-only; included by the views beside the bindings.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace tg::ui::kit {

inline void text_colour(cairo_t* cr) { cairo_set_source_rgb(cr, 0.867, 0.886, 0.910); }
inline void dim_colour(cairo_t* cr) { cairo_set_source_rgb(cr, 0.553, 0.588, 0.627); }
inline void accent_colour(cairo_t* cr, double a = 1.0) { cairo_set_source_rgba(cr, 0.898, 0.643, 0.263, a); }
inline void grid_colour(cairo_t* cr) { cairo_set_source_rgb(cr, 0.216, 0.235, 0.267); }

// A plotting area inside the view's box, leaving room for labels below and at the left.
struct plot {
  double x, y, w, h;
  double px(double t) const { return x + t * w; }       // t from 0 to 1, left to right
  double py(double t) const { return y + (1.0 - t) * h; }  // t from 0 to 1, bottom to top
};

inline plot frame_plot(cairo_t* cr, double x, double y, double w, double h, int nx, int ny) {
  plot p{x, y, w, h};
  cairo_set_source_rgb(cr, 0.106, 0.118, 0.137);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
  grid_colour(cr);
  cairo_set_line_width(cr, 1);
  for (int i = 1; i < nx; ++i) {
    cairo_move_to(cr, std::round(p.px(double(i) / nx)) + 0.5, y);
    cairo_line_to(cr, std::round(p.px(double(i) / nx)) + 0.5, y + h);
  }
  for (int i = 1; i < ny; ++i) {
    cairo_move_to(cr, x, std::round(p.py(double(i) / ny)) + 0.5);
    cairo_line_to(cr, x + w, std::round(p.py(double(i) / ny)) + 0.5);
  }
  cairo_stroke(cr);
  return p;
}

inline void label(cairo_t* cr, double x, double y, const char* s, bool bright = false) {
  bright ? text_colour(cr) : dim_colour(cr);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, s);
}

inline void label_right(cairo_t* cr, double right, double y, const char* s, bool bright = false) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s, &e);
  label(cr, right - e.x_advance, y, s, bright);
}

// A curve through n + 1 points t = 0 .. 1, with f(t) in 0 .. 1 (clipped to the plot).
template <class F>
void curve(cairo_t* cr, const plot& p, int n, F f, double width = 2.0) {
  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_clip(cr);
  for (int i = 0; i <= n; ++i) {
    const double t = double(i) / n;
    const double v = f(t);
    const double yy = p.py(std::isfinite(v) ? v : 0.0);
    i == 0 ? cairo_move_to(cr, p.px(t), yy) : cairo_line_to(cr, p.px(t), yy);
  }
  accent_colour(cr);
  cairo_set_line_width(cr, width);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Position of a frequency on a 20 Hz to 20 kHz logarithmic axis, and back.
inline double freq_t(double hz) { return std::log10(hz / 20.0) / 3.0; }
inline double t_freq(double t) { return 20.0 * std::pow(10.0, 3.0 * t); }

inline void freq_axis(cairo_t* cr, const plot& p) {
  const double marks[] = {100, 1000, 10000};
  const char* names[] = {"100", "1k", "10k"};
  for (int i = 0; i < 3; ++i) label(cr, p.px(freq_t(marks[i])) - 8, p.y + p.h + 12, names[i]);
}

}  // namespace tg::ui::kit
