// The vector tanh behind the resonators' soft limit, against the C library's tanhf.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "manifold/soft_limit8.h"

namespace {

int64_t ulp_distance(float a, float b) {
  auto key = [](float f) {
    const int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  return std::llabs(key(a) - key(b));
}

// Every 61st float from 1e-30 up to 20 (beyond 9.01 both give 1), eight at a time.
TEST(ManifoldSoftLimit, TanhWithinAFewUlpOfTheLibrary) {
  int64_t worst = 0;
  float worst_u = 0;
  alignas(32) float u[8], t[8];
  uint32_t bits = std::bit_cast<uint32_t>(1e-30f);
  const uint32_t end = std::bit_cast<uint32_t>(20.0f);
  while (bits <= end) {
    for (float& x : u) {
      x = std::bit_cast<float>(bits);
      bits += 61;
    }
    _mm256_store_ps(t, tg::manifold::tanh8_positive(_mm256_load_ps(u)));
    for (int i = 0; i < 8; ++i) {
      const int64_t d = ulp_distance(t[i], std::tanh(u[i]));
      if (d > worst) worst = d, worst_u = u[i];
    }
  }
  EXPECT_LE(worst, 2) << "at u = " << worst_u;
  _mm256_store_ps(t, tg::manifold::tanh8_positive(_mm256_set1_ps(0.0f)));
  EXPECT_EQ(t[0], 0.0f);
}

// The limit as written out with the library's tanhf, on both sides of the knee.
TEST(ManifoldSoftLimit, MatchesTheScalarFormula) {
  const __m256 knee = _mm256_set1_ps(4.0f);
  alignas(32) float y[8], out[8];
  int64_t worst = 0;
  for (double m = 1e-7; m < 1e7; m *= 1.002) {
    const float f = float(m);
    const float lanes[8] = {4 + f, -(4 + f), f, -f, 4 + 0.5f * f, -(4 + 0.5f * f), 4 + 2 * f, -(4 + 2 * f)};
    std::copy(lanes, lanes + 8, y);
    _mm256_store_ps(out, tg::manifold::soft_limit8(_mm256_load_ps(y), knee));
    for (int i = 0; i < 8; ++i) {
      float want = y[i];
      if (y[i] > 4.0f) want = 4.0f + 0.5f * std::tanh(0.5f * (y[i] - 4.0f));
      if (y[i] < -4.0f) want = -4.0f + 0.5f * std::tanh(0.5f * (y[i] + 4.0f));
      worst = std::max(worst, ulp_distance(out[i], want));
      ASSERT_LE(std::fabs(out[i]), 4.5f);
    }
  }
  EXPECT_LE(worst, 1);
}

// Every lane is limited as it would be alone, whichever form of the tanh its
// neighbours' overshoot calls for: the modes of one vector must not hear each other.
TEST(ManifoldSoftLimit, EachLaneIsLimitedOnItsOwn) {
  const __m256 knee = _mm256_set1_ps(4.0f);
  const float ys[] = {4.0001f, 4.05f, -4.17f, 4.18f, 4.19f, -4.6f, 5.2f, 5.3f,
                      -7.0f,   30.0f, 3e30f,  3.9f,  -1.0f, 0.0f,  4.0f, -4.0f};
  alignas(32) float lanes[8], out[8], alone[8];
  for (uint32_t mix = 0; mix < 4096; ++mix) {
    for (int i = 0; i < 8; ++i) lanes[i] = ys[(mix * 7 + uint32_t(i) * (mix % 13 + 1)) % std::size(ys)];
    _mm256_store_ps(out, tg::manifold::soft_limit8(_mm256_load_ps(lanes), knee));
    for (int i = 0; i < 8; ++i) {
      _mm256_store_ps(alone, tg::manifold::soft_limit8(_mm256_set1_ps(lanes[i]), knee));
      ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(alone[0])) << "y = " << lanes[i];
    }
  }
}

}  // namespace
