// Zodudazi's editor: its groups, and a view of the preset's modes: each mode's
// frequency (100 Hz times Size at the reference mode) against its decay time.
// Included after the binding's preset search, whose order the view follows.
#pragma once

#include <cstdint>

#include "ui/model.h"
#ifndef TG_NO_EDITOR
#include <algorithm>
#include <memory>

#include "manifold/manifold.h"
#include "ui/view_kit.h"
#endif

namespace {

// Groups the reverb's controls for the editor and draws one vertical line for each mode of the
// chosen room that falls on the frequency axis. draw gets the room's data from view_preset, which
// reads a file on first use and keeps it, then works out each line's position and height from
// Size, Decay and the two damping values. The group lists hold indices into the plug-in's
// parameter table.
struct manifold_view {
  static constexpr uint32_t room[] = {0, 4, 5};
  static constexpr uint32_t decay[] = {1, 2, 3};
  static constexpr uint32_t output[] = {6, 7, 8, 9};
  static constexpr tg::ui::group_model groups[] = {
      {"ROOM", room, 3, 3},
      {"DECAY", decay, 3, 3},
      {"OUTPUT", output, 4, 2},
  };
  static constexpr const char* title = "MODES: FREQUENCY AND DECAY";
  static constexpr bool uses_meter = false;

  static void draw(cairo_t* cr, double w, double h, const double* v, const tg::ui::meter& m);
};

#ifndef TG_NO_EDITOR
// The preset files the views read, once each; the editor's thread only.
inline const tg_mfld_preset* view_preset(int index) {
  static std::unique_ptr<tg_mfld_preset> cache[kPresetCount];
  // Kept apart from cache so that a failed search is remembered too: a missing file is not looked
  // for again at every redraw, and one added later is not noticed.
  static bool tried[kPresetCount];
  if (index < 0 || index >= kPresetCount) return nullptr;
  if (!tried[index]) {
    tried[index] = true;
    auto p = std::make_unique<tg_mfld_preset>();
    const char* f = PRESET_PATHS[index];
    char path[kPathSize];
    const char* env = std::getenv(kPresetDirVariable);
    // Same order as try_load_preset, so that picture and sound come from the same file. A null
    // entry is skipped.
    const char* const dirs[] = {env, g_plugin_preset_dir[0] ? g_plugin_preset_dir : nullptr};
    bool ok = false;
    for (const char* d : dirs) {
      if (ok || !d) continue;
      const int n = std::snprintf(path, sizeof path, "%s/%s", d, f);
      ok = n > 0 && size_t(n) < sizeof path && tg_mfld_preset_load_file(p.get(), path) == 0;
    }
    for (const char* prefix : {"core/manifold/presets/", "manifold/presets/"}) {
      if (ok) break;
      const int n = std::snprintf(path, sizeof path, "%s%s", prefix, f);
      ok = n > 0 && size_t(n) < sizeof path && tg_mfld_preset_load_file(p.get(), path) == 0;
    }
    if (ok) cache[index] = std::move(p);
  }
  return cache[index].get();
}

inline void manifold_view::draw(cairo_t* cr, double w, double h, const double* v,
                                const tg::ui::meter&) {
  using namespace tg::ui::kit;
  const plot p = frame_plot(cr, 30, 4, w - 36, h - 24, 3, 4);
  freq_axis(cr, p);
  const tg_mfld_preset* pr = view_preset(int(v[0] + 0.5));
  if (!pr) {
    label(cr, p.x + 8, p.y + 20, "preset file not found", true);
    return;
  }
  const double decay = v[1], damp_hz = v[2], size = v[4];
  // Damp Factor is the share of Decay left far above Damp Hz; values over 1 draw as 1, which is
  // flat. With 2.5 s, 6000 Hz and 0.3, a mode at 6000 Hz has x = 1 and lasts (1 - 0.7 / 2) * 2.5 =
  // 1.625 s, 0.65 of the plot's height.
  const double e = 1.0 - std::clamp(v[3], 0.05, 1.0);
  const double ref = std::max(1e-6, double(pr->eigen[0]));
  const double top = std::max(0.05, decay);
  // Bounds the reads of eigen whatever count the file gives.
  const uint32_t n = std::min<uint32_t>(pr->n_modes, TG_MFLD_MAX_MODES);
  accent_colour(cr, 0.85);
  cairo_set_line_width(cr, 1.5);
  for (uint32_t k = 0; k < n; ++k) {
    const double f = 100.0 * size * double(pr->eigen[k]) / ref;
    // Written as a negated range so that a NaN frequency is skipped too.
    if (!(f >= 20.0 && f <= 20000.0)) continue;
    const double x = f / damp_hz;
    const double T = std::max(0.05, (1.0 - e * x / (x + 1.0)) * decay);
    const double px = p.px(freq_t(f));
    cairo_move_to(cr, px, p.py(0));
    cairo_line_to(cr, px, p.py(std::min(1.0, T / top)));
  }
  cairo_stroke(cr);
  char s[48];
  std::snprintf(s, sizeof s, "%.1f s", top);
  label_right(cr, p.x - 3, p.y + 9, s);
  label_right(cr, p.x - 3, p.y + p.h, "0");
  // Counts the modes left off the axis as well, so it can exceed the lines drawn.
  std::snprintf(s, sizeof s, "%u modes", n);
  label_right(cr, p.x + p.w - 4, p.y + 14, s, true);
}
#endif

}  // namespace
