#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/fast_tanh.h"

namespace {

// Distance in representable floats; both arguments finite and of the same sign.
int64_t ulp_distance(float a, float b) {
  auto key = [](float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  return std::llabs(key(a) - key(b));
}

// Within one unit of tanh rounded from double, and so within a few of the C library's
// tanhf (which is itself off by up to a unit here and there).
TEST(FastTanh, WithinAFewUlpOfTheLibraryOverTheFloatRange) {
  int64_t worst = 0, worst_exact = 0;
  float worst_x = 0;
  // Every 61st float from 1e-30 to 25, both signs: about 17 million values.
  for (uint32_t bits = std::bit_cast<uint32_t>(1e-30f); bits <= std::bit_cast<uint32_t>(25.0f);
       bits += 61) {
    for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      const float y = tg::dsp::fast_tanhf(x);
      const int64_t d = ulp_distance(y, std::tanh(x));
      if (d > worst) {
        worst = d;
        worst_x = x;
      }
      worst_exact = std::max(worst_exact, ulp_distance(y, float(std::tanh(double(x)))));
    }
  }
  EXPECT_LE(worst, 2) << "at x = " << worst_x;
  EXPECT_LE(worst_exact, 1);
}

// The pieces come from a generated table: the first and last float of every piece, and
// the floats either side of the 2^-12 and 9.25 switches, hold the same bound.
TEST(FastTanh, HoldsAtEveryPieceEnd) {
  std::vector<float> xs;
  for (uint32_t j = std::bit_cast<uint32_t>(0x1p-12f) >> 16; j <= std::bit_cast<uint32_t>(9.25f) >> 16;
       ++j)
    for (uint32_t bits : {j << 16, (j << 16) | 0xffffu})
      xs.push_back(std::bit_cast<float>(bits));
  for (float edge : {0x1p-12f, 9.25f}) {
    xs.push_back(std::nextafter(edge, 0.0f));
    xs.push_back(std::nextafter(edge, 10.0f));
  }
  size_t bad = 0;
  for (float x : xs)
    for (float v : {x, -x})
      if (ulp_distance(tg::dsp::fast_tanhf(v), float(std::tanh(double(v)))) > 1) ++bad;
  EXPECT_EQ(bad, 0u) << "of " << 2 * xs.size();
}

TEST(FastTanh, SpecialValues) {
  using tg::dsp::fast_tanhf;
  EXPECT_EQ(std::bit_cast<uint32_t>(fast_tanhf(0.0f)), 0u);
  EXPECT_TRUE(std::signbit(fast_tanhf(-0.0f)));
  const float denormal = std::numeric_limits<float>::denorm_min() * 7;
  EXPECT_EQ(fast_tanhf(denormal), denormal);
  EXPECT_EQ(fast_tanhf(1e30f), 1.0f);
  EXPECT_EQ(fast_tanhf(-std::numeric_limits<float>::infinity()), -1.0f);
  EXPECT_TRUE(std::isnan(fast_tanhf(std::numeric_limits<float>::quiet_NaN())));
}

// The two-lane form serves recurrences that must round as the scalar one does: every
// float it is given, in either lane beside any other, comes back with the same bits.
TEST(FastTanh, TwoLanesRoundExactlyAsOne) {
  using tg::dsp::fast_tanhf;
  using tg::dsp::fast_tanhf2;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> xs = {0.0f, -0.0f, 1e-45f, -1e-40f, 1.0f / 32, 9.25f, -9.25f, 9.2499990f,
                           30.0f, 1e30f, inf, -inf, nan};
  for (uint32_t bits = std::bit_cast<uint32_t>(1e-30f); bits <= std::bit_cast<uint32_t>(12.0f);
       bits += 997)
    for (float x : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) xs.push_back(x);
  auto same = [](float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) ||
           (std::isnan(a) && std::isnan(b));
  };
  size_t bad = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const float a = xs[i], b = xs[(i * 7919 + 13) % xs.size()];
    alignas(16) float y[4];
    _mm_store_ps(y, fast_tanhf2(_mm_setr_ps(a, b, 0.0f, 0.0f)));
    if (!same(y[0], fast_tanhf(a)) || !same(y[1], fast_tanhf(b))) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "of " << xs.size();
}

// The form for loops kept on 32 times the scale: 32 tanh(a / 32), bit for bit 32 times the
// scalar tanh of a / 32 for every normal float, in either lane, and the same limits.
TEST(FastTanh, ScaledLanesAreThirtyTwoTimesTheScalar) {
  using tg::dsp::fast_tanhf;
  using tg::dsp::tanh32_lanes;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> as = {0.0f, -0.0f, 1.0f, 296.0f, -296.0f, 295.99998f, 1e4f, 1e38f, inf, -inf};
  for (uint32_t bits = std::bit_cast<uint32_t>(1e-30f); bits <= std::bit_cast<uint32_t>(400.0f);
       bits += 997)
    for (float a : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) as.push_back(a);
  size_t bad = 0;
  for (size_t i = 0; i < as.size(); ++i) {
    const float a = as[i], b = as[(i * 7919 + 13) % as.size()];
    alignas(16) float y[4];
    _mm_store_ps(y, tanh32_lanes(_mm_setr_ps(a, b, 0.0f, 0.0f)));
    if (std::bit_cast<uint32_t>(y[0]) != std::bit_cast<uint32_t>(32.0f * fast_tanhf(a / 32.0f)) ||
        std::bit_cast<uint32_t>(y[1]) != std::bit_cast<uint32_t>(32.0f * fast_tanhf(b / 32.0f)))
      ++bad;
  }
  EXPECT_EQ(bad, 0u) << "of " << as.size();
  alignas(16) float y[4];
  _mm_store_ps(y, tanh32_lanes(_mm_setr_ps(std::numeric_limits<float>::quiet_NaN(), 0, 0, 0)));
  EXPECT_TRUE(std::isnan(y[0]));
}

}  // namespace
