// Direct-form-I biquad section with its coefficients kept apart from its memory, so an
// engine can share one coefficient set between channels or cascade one set twice.
#pragma once

namespace tg::dsp {

// Normalised so that a0 = 1.
struct biquad_coeffs {
  float b0, b1, b2, a1, a2;
};

// Previous two inputs and previous two outputs.
struct biquad_state {
  float x1, x2, y1, y2;
};

static_assert(sizeof(biquad_coeffs) == 5 * sizeof(float));
static_assert(sizeof(biquad_state) == 4 * sizeof(float));

// The pass-through section, a valid starting point before any design has run.
inline constexpr biquad_coeffs biquad_identity{1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2, summed left to right with plain (unfused)
// products, then the memory shifts by one sample.
inline float biquad_tick(const biquad_coeffs& c, biquad_state& s, float x) noexcept {
  const float y = c.b0 * x + c.b1 * s.x1 + c.b2 * s.x2 - c.a1 * s.y1 - c.a2 * s.y2;
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

}  // namespace tg::dsp
