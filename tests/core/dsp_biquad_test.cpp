#include "dsp/biquad.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using tg::dsp::biquad_coeffs;
using tg::dsp::biquad_state;
using tg::dsp::biquad_tick;

TEST(DspBiquad, IdentityPassesInputUnchanged) {
  biquad_state s{};
  for (float x : {1.0f, -0.25f, 3.5f, 0.0f, 1e-3f}) {
    EXPECT_EQ(biquad_tick(tg::dsp::biquad_identity, s, x), x);
  }
}

// A two-pole resonator r²-damped at angle w: h[n] = r^n sin((n+1)w) / sin w.
TEST(DspBiquad, ImpulseResponseOfResonatorMatchesClosedForm) {
  const double r = 0.9, w = 0.3;
  const biquad_coeffs c{1.0f, 0.0f, 0.0f, float(-2.0 * r * std::cos(w)), float(r * r)};
  biquad_state s{};
  for (int n = 0; n < 60; ++n) {
    const float y = biquad_tick(c, s, n == 0 ? 1.0f : 0.0f);
    const double want = std::pow(r, n) * std::sin((n + 1) * w) / std::sin(w);
    EXPECT_NEAR(y, want, 1e-4) << "n=" << n;
  }
}

// The feed-forward taps see the input one and two samples late.
TEST(DspBiquad, FeedForwardTapsDelayByOneAndTwo) {
  const biquad_coeffs c{0.5f, 0.25f, 0.125f, 0.0f, 0.0f};
  biquad_state s{};
  EXPECT_EQ(biquad_tick(c, s, 1.0f), 0.5f);
  EXPECT_EQ(biquad_tick(c, s, 0.0f), 0.25f);
  EXPECT_EQ(biquad_tick(c, s, 0.0f), 0.125f);
  EXPECT_EQ(biquad_tick(c, s, 0.0f), 0.0f);
}

// One coefficient set drives two memories independently (two channels, or the two
// cascaded sections of a Linkwitz-Riley filter).
TEST(DspBiquad, StatesSharingCoefficientsStayIndependent) {
  const biquad_coeffs c{0.2f, 0.3f, 0.1f, -0.4f, 0.2f};
  biquad_state a{}, b{}, ref{};
  for (int n = 0; n < 32; ++n) {
    const float x = std::sin(0.1f * float(n));
    const float ya = biquad_tick(c, a, x);
    biquad_tick(c, b, 0.0f);
    EXPECT_EQ(ya, biquad_tick(c, ref, x));
  }
  EXPECT_EQ(b.y1, 0.0f);
}

}  // namespace
