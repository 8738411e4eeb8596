// The resonators' soft limit on eight modes at once, with a vector tanh in single
// precision. Loud input drives many modes past the knee in the same frame, and eight
// calls of the library's tanhf per vector would then cost more than the modes
// themselves. The tanh stays within a few units in the last place of tanhf (held by
// tests/core/manifold_soft_limit_test.cpp); its polynomials are evaluated with plain
// multiplies and adds.
#pragma once

#include <immintrin.h>

namespace tg::manifold {

// e^x for 1.25 <= x <= 88.7 (the range tanh8_positive needs): x = n ln 2 + r with
// |r| <= ln 2 / 2, e^r from a degree-7 polynomial, 2^n into the exponent.
inline __m256 exp8_positive(__m256 x) {
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  const __m256 ln2_hi = _mm256_set1_ps(0.693359375f);
  const __m256 ln2_lo = _mm256_set1_ps(-2.12194440e-4f);
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, ln2_hi));
  r = _mm256_sub_ps(r, _mm256_mul_ps(n, ln2_lo));
  const __m256 r2 = _mm256_mul_ps(r, r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, r2), r), _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// tanh u for u >= 0 (finite or +inf): an odd polynomial below 0.625, 1 - 2 / (e^2u + 1)
// above, where the subtraction loses nothing that matters.
inline __m256 tanh8_positive(__m256 u) {
  const __m256 z = _mm256_mul_ps(u, u);
  __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(2.06390887954e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-5.37397155531e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(1.33314422036e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-3.33332819422e-1f));
  const __m256 small = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, z), u), u);
  const __m256 is_large = _mm256_cmp_ps(u, _mm256_set1_ps(0.625f), _CMP_GE_OQ);
  // The resonators rarely overshoot the knee that far; skip the exponential then.
  if (!_mm256_movemask_ps(is_large)) return small;
  const __m256 e = exp8_positive(_mm256_add_ps(u, u));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 large = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
  return _mm256_blendv_ps(small, large, is_large);
}

// y beyond +-knee becomes +-(knee + 0.5 tanh(0.5 (|y| - knee))); other lanes pass.
// The same as knee + 0.5 tanh(0.5 (y - knee)) above and -knee + 0.5 tanh(0.5 (y + knee))
// below, since |y| - knee and -(y + knee) round alike and tanh is odd.
inline __m256 soft_limit8(__m256 y, __m256 knee) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 mag = _mm256_andnot_ps(sign, y);
  const __m256 over = _mm256_cmp_ps(mag, knee, _CMP_GT_OQ);
  if (!_mm256_movemask_ps(over)) return y;
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 t = tanh8_positive(_mm256_mul_ps(half, _mm256_sub_ps(mag, knee)));
  const __m256 limited = _mm256_or_ps(_mm256_add_ps(knee, _mm256_mul_ps(half, t)), _mm256_and_ps(sign, y));
  return _mm256_blendv_ps(y, limited, over);
}

}  // namespace tg::manifold
