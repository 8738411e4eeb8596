// Voraz's editor: its groups, and a view of the loop's equaliser (low shelf at 200 Hz,
// peak at 1 kHz, high shelf at 4 kHz, at 48 kHz) with the shimmer's interval.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>
#include <complex>

#include "ui/view_kit.h"
#endif

namespace {

struct drift_view {
  static constexpr uint32_t space[] = {0, 1, 9};
  static constexpr uint32_t shimmer[] = {2, 3, 4, 5};
  static constexpr uint32_t tone[] = {6, 7, 8};
  static constexpr uint32_t output[] = {10, 11};
  static constexpr tg::ui::group_model groups[] = {
      {"SPACE", space, 3, 2},
      {"SHIMMER & MOTION", shimmer, 4, 2},
      {"TONE", tone, 3, 3},
      {"OUTPUT", output, 2, 1},
  };
  static constexpr const char* title = "EQUALISER AND SHIMMER";
  static constexpr bool uses_meter = false;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
// |H| of one biquad in the loop's form, at angular frequency w per sample.
inline double drift_biquad_mag(int kind, double f0, double gain_db, double w) {
  const double fs = 48000.0, A = std::pow(10.0, gain_db / 40.0);
  const double w0 = 2 * M_PI * f0 / fs, sn = std::sin(w0), cs = std::cos(w0);
  double b0, b1, b2, a0, a1, a2;
  if (kind == 1) {  // peak, Q 0.7
    const double al = sn / 1.4;
    b0 = 1 + al * A, b1 = -2 * cs, b2 = 1 - al * A, a0 = 1 + al / A, a1 = -2 * cs, a2 = 1 - al / A;
  } else {
    const double al = sn / 2 * std::sqrt(2.0), q = 2 * std::sqrt(A) * al;
    const double s = kind == 0 ? -1.0 : 1.0;  // low shelf or high shelf
    b0 = A * ((A + 1) + s * (A - 1) * cs + q);
    b1 = -2 * s * A * ((A - 1) + s * (A + 1) * cs);
    b2 = A * ((A + 1) + s * (A - 1) * cs - q);
    a0 = (A + 1) - s * (A - 1) * cs + q;
    a1 = 2 * s * ((A - 1) - s * (A + 1) * cs);
    a2 = (A + 1) - s * (A - 1) * cs - q;
  }
  const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
  return std::abs((b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2));
}

inline void drift_view::draw(cairo_t* cr, double w, double h, const double* v,
                             const tg::ui::meter&) {
  using namespace tg::ui::kit;
  const plot p = frame_plot(cr, 30, 4, w - 36, h - 48, 3, 4);
  freq_axis(cr, p);
  constexpr double lo = -24, hi = 12;
  grid_colour(cr);
  const double y0 = p.py((0 - lo) / (hi - lo));
  cairo_move_to(cr, p.x, y0);
  cairo_line_to(cr, p.x + p.w, y0);
  cairo_stroke(cr);
  curve(cr, p, 160, [&](double t) {
    const double wv = 2 * M_PI * std::min(t_freq(t), 23999.0) / 48000.0;
    const double m = drift_biquad_mag(0, 200, v[6], wv) * drift_biquad_mag(1, 1000, v[7], wv) *
                     drift_biquad_mag(2, 4000, v[8], wv);
    return (20 * std::log10(std::max(m, 1e-6)) - lo) / (hi - lo);
  });
  label_right(cr, p.x - 3, p.y + 9, "+12");
  label_right(cr, p.x - 3, p.y + p.h, "-24");
  label_right(cr, p.x - 3, y0 + 4, "0");
  // The shimmer: the interval above the dry pitch, and how much of it is in the loop.
  const int semis = std::clamp(int(v[3] + 0.5), 1, 36);
  char s[64];
  std::snprintf(s, sizeof s, "shimmer %+d semitones = x%.3f", semis, std::pow(2.0, semis / 12.0));
  label(cr, p.x, h - 8, s, true);
  accent_colour(cr, 0.3 + 0.7 * std::clamp(v[2], 0.0, 1.0));
  cairo_rectangle(cr, p.x + p.w - 40, h - 17, 40.0 * semis / 36.0, 10);
  cairo_fill(cr);
}
#endif

}  // namespace
