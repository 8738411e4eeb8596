// Revez's editor: its groups, and a view of the transfer curve of the current voicing
// and drive with the input's level marked on it.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>

#include "bloom/voicing.h"
#include "ui/view_kit.h"
#endif

namespace {

struct bloom_view {
  static constexpr uint32_t character[] = {0, 1, 2, 3, 4};
  static constexpr uint32_t bands[] = {5, 6, 7, 8, 9};
  static constexpr uint32_t output[] = {10, 11};
  static constexpr tg::ui::group_model groups[] = {
      {"VOICING & DRIVE", character, 5, 3},
      {"BANDS", bands, 5, 3},
      {"OUTPUT", output, 2, 1},
  };
  static constexpr const char* title = "TRANSFER CURVE";
  static constexpr bool uses_meter = true;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
inline void bloom_view::draw(cairo_t* cr, double w, double h, const double* v,
                             const tg::ui::meter& m) {
  using namespace tg::ui::kit;
  const int voicing = std::clamp(int(v[0] + 0.5), 0, 2);
  const double d = std::clamp(v[2], 0.0, 1.0);
  const float g = float(1.0 + 9.0 * d * d);  // the drive gain, 1 to 10
  auto shape = [&](float x) -> float {
    switch (voicing) {
      case 0: return tg::bloom::tube_curve{}.f(g * x);
      case 1: return tg::bloom::tape_curve{}.f(g * x);
      default: return tg::bloom::transformer_curve{}.f(g * x);
    }
  };
  // Input -1 .. 1 across; the output axis holds the curve's own reach at full scale.
  const double reach = std::max({1.0, std::fabs(double(shape(1.0f))), std::fabs(double(shape(-1.0f)))});
  const plot p = frame_plot(cr, 30, 4, w - 36, h - 24, 4, 4);
  grid_colour(cr);
  cairo_move_to(cr, p.x, p.py(0.5) + 0.5);
  cairo_line_to(cr, p.x + p.w, p.py(0.5) + 0.5);
  cairo_stroke(cr);
  curve(cr, p, 160, [&](double t) { return 0.5 + 0.5 * shape(float(2 * t - 1)) / reach; });
  // The level: the input's peak times the drive, a band either side of the middle.
  const double lv = std::min(1.0, double(m.in_peak));
  if (lv > 0.0) {
    accent_colour(cr, 0.18);
    cairo_rectangle(cr, p.px(0.5 - 0.5 * lv), p.y, p.w * lv, p.h);
    cairo_fill(cr);
    const double y = 0.5 + 0.5 * shape(float(lv)) / reach;
    text_colour(cr);
    cairo_arc(cr, p.px(0.5 + 0.5 * lv), p.py(y), 3.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  char s[48];
  std::snprintf(s, sizeof s, "%.1fx", double(g));
  label(cr, p.x + 4, p.y + 14, s, true);
  label(cr, p.x, p.y + p.h + 12, "in -1");
  label_right(cr, p.x + p.w, p.y + p.h + 12, "+1");
  std::snprintf(s, sizeof s, "%+.1f", reach);
  label_right(cr, p.x - 3, p.y + 9, s);
  label_right(cr, p.x - 3, p.y + p.h, "out");
}
#endif

}  // namespace
