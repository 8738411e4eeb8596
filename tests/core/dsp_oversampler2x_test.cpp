// The shared 2x oversampler: block and sample forms agree bit for bit, constants
// settle on the shaper's value, and the delay is what the filters predict.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/antideriv.h"
#include "dsp/oversampler2x.h"

namespace {

using namespace tg::dsp;

struct tanh_curve {
  float f(float x) const { return std::tanh(x); }
  float F1(float x) const { return log_cosh(x); }
  float G(float x) const {
    const float g = float(g2_tanh(std::fabs(double(x))));
    return x < 0.0f ? -g : g;
  }
};

// A shaper with state of its own, as the engines use it.
struct adaa_tanh {
  adaa2_memory m{};
  float gain = 2.0f;
  float operator()(float u) { return adaa2_step(tanh_curve{}, m, gain * u); }
};

struct Oversampler : ::testing::Test {
  void SetUp() override { design_kaiser_lowpass(taps); }
  float taps[kKaiserTaps];
};

template <os2x_keep Keep>
void expect_block_equals_sample_form(const float* taps) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.5f, 1.5f);
  std::vector<float> in(3000);
  for (float& x : in) x = d(rng);

  os2x_channel a{}, b{};
  adaa_tanh sa, sb;
  std::vector<float> ya(in.size()), yb(in.size());
  for (size_t i = 0; i < in.size(); ++i) ya[i] = os2x_step<Keep>(taps, a, in[i], sa);
  // Lengths around the vector width and the internal chunk, one block in place.
  size_t pos = 0;
  const int lengths[] = {1, 7, 8, 9, 127, 128, 129, 300, 5, 1000};
  for (int len : lengths) {
    os2x_block<Keep>(taps, b, in.data() + pos, yb.data() + pos, len, sb);
    pos += len;
  }
  std::copy(in.begin() + pos, in.end(), yb.begin() + pos);
  os2x_block<Keep>(taps, b, yb.data() + pos, yb.data() + pos, int(in.size() - pos), sb);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(ya[i], yb[i]) << i;
  for (int k = 0; k < kOsUpHist; ++k) EXPECT_EQ(a.up_hist[k], b.up_hist[k]);
  for (int k = 0; k < kOsDecHist; ++k) EXPECT_EQ(a.dec_hist[k], b.dec_hist[k]);
}

TEST_F(Oversampler, BlockFormEqualsSampleForm) {
  expect_block_equals_sample_form<os2x_keep::second>(taps);
  expect_block_equals_sample_form<os2x_keep::first>(taps);
}

TEST_F(Oversampler, ConstantSettlesOnTheShapedValue) {
  for (float c : {0.25f, -0.8f, 1.3f}) {
    os2x_channel ch{};
    adaa_tanh s;
    float y = 0.0f;
    for (int i = 0; i < 140; ++i) y = os2x_step(taps, ch, c, s);
    EXPECT_NEAR(y, std::tanh(2.0f * c), 2e-6f) << c;
  }
}

TEST_F(Oversampler, DelayIsSixtyThreeSamplesPlusHalfPerShaperSample) {
  auto impulse = [&](auto&& shape) {
    os2x_channel ch{};
    std::vector<float> y(200);
    for (int i = 0; i < 200; ++i) y[i] = os2x_step(taps, ch, i == 0 ? 1e-3f : 0.0f, shape);
    return y;
  };
  // Identity shaper: a symmetric response centred on sample 63.
  const auto lin = impulse([](float u) { return u; });
  for (int i = 0; i < 200; ++i) {
    if (i != 63) {
      EXPECT_LT(lin[i], lin[63]) << i;
    }
  }
  for (int k = 1; k < 63; ++k) EXPECT_NEAR(lin[63 - k], lin[63 + k], 1e-10f) << k;
  // An ADAA2 shaper adds one oversampled sample: centred between 63 and 64.
  adaa_tanh s;
  s.gain = 1.0f;
  const auto ad = impulse(s);
  EXPECT_NEAR(ad[63], ad[64], 1e-6f * ad[63]);
  for (int k = 1; k < 60; ++k) EXPECT_NEAR(ad[63 - k], ad[64 + k], 1e-6f * ad[63]) << k;
  for (int i = 0; i < 200; ++i) {
    if (i != 63 && i != 64) {
      EXPECT_LT(ad[i], ad[63]) << i;
    }
  }
}

// Keeping the first sample of each pair delays by half a base-rate sample more: an ADAA2
// shaper's impulse is centred on sample 64, a whole number.
TEST_F(Oversampler, KeepingTheFirstSampleDelaysByAWholeSixtyFour) {
  os2x_channel ch{};
  adaa_tanh s;
  s.gain = 1.0f;
  std::vector<float> y(200);
  for (int i = 0; i < 200; ++i)
    y[i] = os2x_step<os2x_keep::first>(taps, ch, i == 0 ? 1e-3f : 0.0f, s);
  for (int i = 0; i < 200; ++i) {
    if (i != 64) {
      EXPECT_LT(y[i], y[64]) << i;
    }
  }
  for (int k = 1; k < 60; ++k) EXPECT_NEAR(y[64 - k], y[64 + k], 1e-6f * y[64]) << k;
  double sum = 0.0;
  for (float v : y) sum += v;
  EXPECT_NEAR(sum, 1e-3, 1e-8);  // unity gain at DC either way
}

TEST_F(Oversampler, SilenceStaysExactlyZero) {
  os2x_channel ch{};
  adaa_tanh s;
  std::vector<float> z(500, 0.0f);
  os2x_block(taps, ch, z.data(), z.data(), 500, s);
  for (float y : z) ASSERT_EQ(y, 0.0f);
}

}  // namespace
