// Vudav's editor: its groups, and a view of the ladder's response (an ideal four-pole
// low-pass with its resonance feedback) and of the bit depth's steps.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>
#include <complex>

#include "ui/view_kit.h"
#endif

namespace {

struct grain_view {
  static constexpr uint32_t sampler[] = {0, 1, 6};
  static constexpr uint32_t filter[] = {2, 3};
  static constexpr uint32_t output[] = {4, 5};
  static constexpr tg::ui::group_model groups[] = {
      {"SAMPLER", sampler, 3, 3},
      {"FILTER", filter, 2, 2},
      {"OUTPUT", output, 2, 2},
  };
  static constexpr const char* title = "LADDER AND BITS";
  static constexpr bool uses_meter = false;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
inline void grain_view::draw(cairo_t* cr, double w, double h, const double* v,
                             const tg::ui::meter&) {
  using namespace tg::ui::kit;
  const double fc = std::clamp(v[2], 20.0, 20000.0), k = 4.0 * std::clamp(v[3], 0.0, 1.0);
  const plot p = frame_plot(cr, 30, 4, w - 36, (h - 20) * 0.62, 3, 4);
  freq_axis(cr, p);
  constexpr double lo = -48, hi = 24;
  curve(cr, p, 160, [&](double t) {
    const std::complex<double> s(0.0, t_freq(t) / fc), one(1.0, 0.0);
    const std::complex<double> q = (one + s) * (one + s);
    const double m = std::abs(double(1.0 + k) / (q * q + k));  // unity gain at DC
    return (20 * std::log10(std::max(m, 1e-9)) - lo) / (hi - lo);
  });
  label_right(cr, p.x - 3, p.y + 9, "+24");
  label_right(cr, p.x - 3, p.y + p.h, "-48");
  // The bits: one cycle of a sine held at the capture rate and rounded to the depth,
  // with the steps drawn 2^(16 - bits) times coarser than 16 bits would give.
  const int bits = std::clamp(int(v[0] + 0.5), 8, 16);
  const double top = p.y + p.h + 20, bh = h - top - 4;
  const plot b = frame_plot(cr, 30, top, w - 36, bh, 1, 1);
  const double levels = std::pow(2.0, bits - 5);  // shown steps: 8 at 8 bits, 2048 at 16
  cairo_save(cr);
  cairo_rectangle(cr, b.x, b.y, b.w, b.h);
  cairo_clip(cr);
  const int holds = 48;
  for (int i = 0; i < holds; ++i) {
    const double s = std::round(std::sin(2 * M_PI * (i + 0.5) / holds) * levels / 2) / (levels / 2);
    const double y = b.py(0.5 + 0.45 * s);
    i == 0 ? cairo_move_to(cr, b.px(0), y) : cairo_line_to(cr, b.px(double(i) / holds), y);
    cairo_line_to(cr, b.px(double(i + 1) / holds), y);
  }
  accent_colour(cr);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  cairo_restore(cr);
  char s[32];
  std::snprintf(s, sizeof s, "%d-bit", bits);
  label_right(cr, b.x - 3, b.y + 12, s);
}
#endif

}  // namespace
