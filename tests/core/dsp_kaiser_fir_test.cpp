// The shared oversampling filter: its shape and its response.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "dsp/kaiser_fir.h"

namespace {

using tg::dsp::design_kaiser_lowpass;
using tg::dsp::kKaiserTaps;

struct KaiserFir : ::testing::Test {
  void SetUp() override { design_kaiser_lowpass(taps); }
  // |H| at f cycles per oversampled sample, halved so that the pass band is at 1.
  double gain(double f) const {
    std::complex<double> h = 0.0;
    for (int i = 0; i < kKaiserTaps; ++i)
      h += double(taps[i]) * std::polar(1.0, -2.0 * M_PI * f * i);
    return std::abs(h) / 2.0;
  }
  float taps[kKaiserTaps];
};

TEST(KaiserI0, SeriesMatchesKnownValues) {
  EXPECT_DOUBLE_EQ(tg::dsp::kaiser_i0(0.0), 1.0);
  EXPECT_NEAR(tg::dsp::kaiser_i0(25.0), 2815.716628466254, 1e-9);  // I0(10)
  EXPECT_NEAR(tg::dsp::kaiser_i0(0.25), 1.2660658777520082, 1e-15);  // I0(1)
}

TEST_F(KaiserFir, SymmetricAndSummingToTwo) {
  double sum = 0.0, even = 0.0, odd = 0.0;
  for (int i = 0; i < kKaiserTaps; ++i) {
    EXPECT_EQ(taps[i], taps[kKaiserTaps - 1 - i]) << i;
    sum += taps[i];
    (i % 2 ? odd : even) += taps[i];
  }
  EXPECT_NEAR(sum, 2.0, 1e-6);
  EXPECT_NEAR(even, 1.0, 1e-6);
  EXPECT_NEAR(odd, 1.0, 1e-6);
}

TEST_F(KaiserFir, CentreTapsAreTheLargest) {
  EXPECT_NEAR(taps[63], 0.8114f, 5e-4f);
  for (int i = 0; i < kKaiserTaps; ++i)
    if (i != 63 && i != 64) {
      EXPECT_LT(std::fabs(taps[i]), taps[63]) << i;
    }
}

TEST_F(KaiserFir, PassesTheAudioBandAndStopsItsImage) {
  // In cycles per oversampled sample: 0.18 is 17.3 kHz at 48 kHz; from 0.28 on lies
  // what decimation would fold back onto the band below 0.22 (19.2 kHz at 48 kHz).
  for (double f : {0.0, 0.05, 0.1, 0.15, 0.18}) EXPECT_NEAR(gain(f), 1.0, 1e-3) << f;
  EXPECT_NEAR(gain(0.22), 0.5, 0.02);  // the cut-off sits half way down
  for (double f = 0.28; f <= 0.5; f += 0.01) EXPECT_LT(gain(f), 1e-4) << f;
}

}  // namespace
