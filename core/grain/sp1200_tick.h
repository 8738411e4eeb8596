// The sampler stage's per-sample step, shared by the exported tick and the engine's loop
// so that the loop can keep it inline.
#pragma once

#include <cmath>

#include "grain/sp1200.h"

namespace tg::grain {

inline float sp1200_step(sp1200& s, float x) {
  s.phase += s.increment;
  if (s.phase >= 1.0) {
    // Above the host rate every tick captures and the surplus phase is dropped.
    const double p = s.phase - 1.0;
    s.phase = p < 1.0 ? p : 0.0;
    const float levels = float(s.levels);
    float q = std::nearbyint(levels * x);  // ties to even
    // Asymmetric like a two's-complement word: -1 is reachable, +1 is not.
    if (q >= levels) q = levels - 1.0f;
    if (q < -levels) q = -levels;
    s.held = q / levels;
  }
  s.smoothed = std::fma(s.held - s.smoothed, s.smoothing, s.smoothed);
  return s.smoothed;
}

}  // namespace tg::grain
