// Daro's editor: its groups, and a view of the playback heads on the tape (Time,
// Time x spacing, Time x spacing squared) above the levels of the first repeats.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>

#include "ui/view_kit.h"
#endif

namespace {

struct echo_view {
  static constexpr uint32_t echo[] = {3, 0, 4, 1};
  static constexpr uint32_t tape[] = {5, 6, 7, 8, 9};
  static constexpr uint32_t output[] = {2, 10};
  static constexpr tg::ui::group_model groups[] = {
      {"ECHO", echo, 4, 3},
      {"TAPE", tape, 5, 3},
      {"OUTPUT", output, 2, 1},
  };
  static constexpr const char* title = "HEADS AND REPEATS";
  static constexpr bool uses_meter = false;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
inline void echo_view::draw(cairo_t* cr, double w, double h, const double* v,
                            const tg::ui::meter&) {
  using namespace tg::ui::kit;
  const double time = v[0], feedback = std::clamp(v[1], 0.0, 1.1), spacing = v[4];
  const int heads = std::clamp(int(v[3] + 0.5), 1, 3);
  // The tape: the record head at the left, the time axis up to the longest delay.
  const double tape_y = 26, span = 2000.0;
  const plot tp{30, tape_y - 12, w - 36, 24};
  cairo_set_source_rgb(cr, 0.30, 0.23, 0.16);
  cairo_rectangle(cr, tp.x, tape_y - 5, tp.w, 10);
  cairo_fill(cr);
  label(cr, 2, tape_y + 4, "rec");
  text_colour(cr);
  cairo_rectangle(cr, tp.x - 2, tape_y - 9, 4, 18);
  cairo_fill(cr);
  char s[48];
  double delay = time;
  for (int k = 0; k < heads; ++k) {
    const double x = tp.px(std::min(1.0, delay / span));
    accent_colour(cr);
    cairo_rectangle(cr, x - 2, tape_y - 9, 4, 18);
    cairo_fill(cr);
    std::snprintf(s, sizeof s, "%.0f", delay);
    label(cr, x - 10, tape_y + (k % 2 ? 22 : -12), s, true);
    delay *= spacing;
  }
  label_right(cr, tp.x + tp.w, tape_y + 34, "ms (0 .. 2000)");
  // The repeats: each pass through the loop scales by Feedback; Tape Age darkens them.
  const plot p = frame_plot(cr, 30, 70, w - 36, h - 90, 1, 4);
  const int n = 12;
  const double bw = p.w / n;
  const double age = std::clamp(v[8], 0.0, 1.0);
  double level = 1.0;
  for (int i = 0; i < n; ++i) {
    level *= feedback;
    const double hgt = std::min(1.0, level / 1.1);
    cairo_set_source_rgba(cr, 0.898 - 0.4 * age * i / n, 0.643 - 0.35 * age * i / n,
                          0.263, 1.0);
    cairo_rectangle(cr, p.px(double(i) / n) + 2, p.py(hgt), bw - 4, p.h * hgt);
    cairo_fill(cr);
  }
  label_right(cr, p.x - 3, p.y + 9, "1.1");
  label_right(cr, p.x - 3, p.y + p.h, "0");
  label(cr, p.x, p.y + p.h + 12, "repeats 1 .. 12");
}
#endif

}  // namespace
