// Roza's editor: its groups, and a view of the current sequence: the left channel's
// pulses, generated at 48 kHz from the settings, under their decay envelope.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>
#include <vector>

#include "ui/view_kit.h"
#include "wash/dvn_gen.h"
#endif

namespace {

// Groups the parameters for the editor by their index in the parameter table and plots the pulse
// sequence. Drawing reads Decay, Density, Darkness and Seed from the value array, regenerates the
// pulses when one of them changes, and reduces them to one upward and one downward peak per
// column. Those peaks stay in function statics, so later redraws only stroke them, then add the
// envelope and time labels.
struct wash_view {
  static constexpr uint32_t reverb[] = {0, 1, 2};
  static constexpr uint32_t output[] = {3, 4};
  static constexpr uint32_t sequence[] = {5};
  static constexpr tg::ui::group_model groups[] = {
      {"REVERB", reverb, 3, 3},
      {"OUTPUT", output, 2, 2},
      {"SEQUENCE", sequence, 1, 2},
  };
  static constexpr const char* title = "SEQUENCE ENVELOPE";
  static constexpr bool uses_meter = false;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
inline void wash_view::draw(cairo_t* cr, double w, double h, const double* v,
                            const tg::ui::meter&) {
  using namespace tg::ui::kit;
  constexpr int32_t kRate = 48000;
  constexpr int kColumns = 240;
  const double decay = std::clamp(v[0], 0.2, 8.0), density = v[1], dark = std::clamp(v[2], 0.0, 1.0);
  const uint64_t seed = uint64_t(std::max(1.0, v[5]));
  // Peaks of the pulses per column, regenerated only when the settings change.
  static double key[4] = {-1, -1, -1, -1};
  static std::vector<float> pos(kColumns), neg(kColumns);
  if (key[0] != decay || key[1] != density || key[2] != dark || key[3] != double(seed)) {
    // Stored before generating: a failed generation leaves the columns at zero and is not retried
    // until a setting changes.
    key[0] = decay, key[1] = density, key[2] = dark, key[3] = double(seed);
    std::fill(pos.begin(), pos.end(), 0.0f);
    std::fill(neg.begin(), neg.end(), 0.0f);
    const int32_t length = std::max<int32_t>(64, int32_t(float(decay) * 1.1f * float(kRate)));
    float d_end = float(density);
    int32_t width_cap = 1;
    if (dark > 0.0) {  // as the engine darkens its train: wider pulses, fewer of them
      d_end = std::max(100.0f, float(density) * (1.0f - 0.75f * float(dark)));
      const int32_t ge = std::max<int32_t>(1, int32_t(std::trunc(double(kRate) / d_end + 0.5)));
      // Density 2000 and Darkness 0.5 give d_end 1250, ge 38 and a cap of int(18.5 + 0.5) + 1 = 20
      // samples.
      width_cap = dark >= 1.0 ? ge : int32_t(float(ge - 1) * float(dark) + 0.5f) + 1;
    }
    dvn_seq seq{};
    if (dvn_seq_init_varying(&seq, kRate, length, 1, width_cap, seed, float(density), d_end,
                             float(decay)) == 0) {
      // The tiny floor keeps the division below defined when every gain is zero.
      float top = 1e-30f;
      for (int32_t i = 0; i < seq.count; ++i) top = std::max(top, seq.gains[i]);
      for (int32_t i = 0; i < seq.count; ++i) {
        // With length 79200 (Decay 1.5), position 39600 falls in column 120; the min keeps the
        // index inside the arrays.
        const int c = std::min(kColumns - 1, int(int64_t(seq.positions[i]) * kColumns / length));
        const float g = seq.gains[i] / top;
        if (seq.signs[i] > 0) pos[c] = std::max(pos[c], g);
        else neg[c] = std::max(neg[c], g);
      }
    }
    dvn_seq_free(&seq);
  }
  const plot p = frame_plot(cr, 30, 4, w - 36, h - 24, 4, 2);
  accent_colour(cr, 0.8);
  cairo_set_line_width(cr, 1);
  for (int c = 0; c < kColumns; ++c) {
    const double x = p.px((c + 0.5) / kColumns);
    // Height 0.5 is the zero line, so a column without pulses has no length.
    cairo_move_to(cr, x, p.py(0.5 + 0.5 * pos[c]));
    cairo_line_to(cr, x, p.py(0.5 - 0.5 * neg[c]));
  }
  cairo_stroke(cr);
  // The envelope: 60 dB down at Decay, drawn over the sequence's 1.1 x Decay.
  curve(cr, p, 120, [&](double t) { return 0.5 + 0.5 * std::exp(-6.907755 * t * 1.1); }, 1.5);
  char s[48];
  std::snprintf(s, sizeof s, "%.2f s", decay * 1.1);
  label(cr, p.x, p.y + p.h + 12, "0");
  label_right(cr, p.x + p.w, p.y + p.h + 12, s);
}
#endif

}  // namespace
