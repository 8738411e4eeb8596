// One-pole DC blocker, y = (x − x1) + pole·y1: a zero at DC and a pole just inside the
// unit circle. Engines differ only in whether the last step is one fused multiply-add,
// so that is a template parameter rather than a second copy.
#pragma once

#include <cmath>

namespace tg::dsp {

// The previous input and the previous output; two of these side by side are the
// left/right layout (x1 L, y1 L, x1 R, y1 R) engines keep in their records.
struct dc_blocker_state {
  float x1, y1;
};

static_assert(sizeof(dc_blocker_state) == 2 * sizeof(float));

enum class dc_sum {
  plain,  // (x − x1) + pole·y1, product rounded before the add
  fused,  // fma(pole, y1, x − x1)
};

// 2π × 5 in single precision: the blocker's corner sits near 5 Hz.
inline constexpr float kDcBlockerTwoPiCorner = 31.415928f;

// Pole 1 − 2π·5 / fs, in single precision.
inline float dc_blocker_pole(float sample_rate) noexcept {
  return 1.0f - kDcBlockerTwoPiCorner / sample_rate;
}

template <dc_sum Sum = dc_sum::plain>
inline float dc_blocker_tick(dc_blocker_state& s, float pole, float x) noexcept {
  float y;
  if constexpr (Sum == dc_sum::fused) {
    y = std::fma(pole, s.y1, x - s.x1);
  } else {
    y = (x - s.x1) + pole * s.y1;
  }
  s.x1 = x;
  s.y1 = y;
  return y;
}

}  // namespace tg::dsp
