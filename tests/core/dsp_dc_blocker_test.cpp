#include "dsp/dc_blocker.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using tg::dsp::dc_blocker_state;
using tg::dsp::dc_blocker_tick;
using tg::dsp::dc_sum;

TEST(DspDcBlocker, PoleSitsNearFiveHertz) {
  EXPECT_FLOAT_EQ(tg::dsp::dc_blocker_pole(48000.0f), 1.0f - 31.415928f / 48000.0f);
  EXPECT_NEAR(tg::dsp::dc_blocker_pole(48000.0f), 0.9993455, 1e-7);
  EXPECT_NEAR(tg::dsp::dc_blocker_pole(44100.0f), 0.9992876, 1e-7);
}

// A step passes at once and then decays geometrically with the pole, in both forms.
TEST(DspDcBlocker, StepDecaysWithThePole) {
  const float pole = tg::dsp::dc_blocker_pole(48000.0f);
  dc_blocker_state p{}, f{};
  for (int n = 0; n < 20000; ++n) {
    const double want = std::pow(double(pole), n);
    ASSERT_NEAR(dc_blocker_tick<dc_sum::plain>(p, pole, 1.0f), want, 2e-4 * want + 1e-6);
    ASSERT_NEAR(dc_blocker_tick<dc_sum::fused>(f, pole, 1.0f), want, 2e-4 * want + 1e-6);
  }
  EXPECT_LT(p.y1, 1e-5f);
}

// The two forms are the two roundings of the same sum; on some inputs they differ in
// the last bit, which is why an engine has to pick the one its arithmetic prescribes.
TEST(DspDcBlocker, FormsRoundTheSumAsNamed) {
  const float pole = 0.99f;
  int differ = 0;
  dc_blocker_state s{};
  for (int n = 0; n < 2000; ++n) {
    const float x = std::sin(0.37f * float(n)) + 0.25f;
    dc_blocker_state p = s, f = s;
    const float yp = dc_blocker_tick<dc_sum::plain>(p, pole, x);
    const float yf = dc_blocker_tick<dc_sum::fused>(f, pole, x);
    const float prod = pole * s.y1;
    ASSERT_EQ(yp, (x - s.x1) + prod);
    ASSERT_EQ(yf, std::fma(pole, s.y1, x - s.x1));
    ASSERT_EQ(p.x1, x);
    ASSERT_EQ(p.y1, yp);
    differ += yp != yf;
    s = p;
  }
  EXPECT_GT(differ, 0);
}

}  // namespace
