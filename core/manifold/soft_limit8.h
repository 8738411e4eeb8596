// The resonators' soft limit on eight modes at once, with a vector tanh in single
// precision. Loud input drives many modes past the knee in the same frame, and eight
// calls of the library's tanhf per vector would then cost more than the modes
// themselves. The tanh stays within a few units in the last place of tanhf (held by
// tests/core/manifold_soft_limit_test.cpp).
//
// The limit sits inside the resonators' feedback, so its latency is paid on every
// frame a mode spends past the knee: the polynomial is evaluated in Estrin's scheme
// with fused multiply-adds, and the limit's two halvings are folded into its
// coefficients (scaling by powers of two rounds exactly as the unscaled form does, so
// 0.5 tanh(0.5 d) comes out as the halved tanh of the halved excess, bit for bit).
#pragma once

#include <immintrin.h>

namespace tg::manifold {

// e^x for 1.25 <= x <= 88.7 (the range half_tanh_half8 needs): x = n ln 2 + r with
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

// 0.5 tanh(0.5 d) for d >= 0 (finite or +inf). Below d = 1.25: with u = d / 2,
// tanh u = u + u^3 P(u^2), an odd polynomial; in d that is d/4 + (d^3 / 16) P(d^2 / 4),
// and the factors 1/16 and 1/4^i go into the coefficients of P. Below d = 0.18, where
// resonators that only just pass the knee land, two terms of P suffice, and the limit
// waits a multiply and a multiply-add less. Above 1.25: 0.5 - 1 / (e^d + 1), where the
// subtraction loses nothing that matters.
inline __m256 half_tanh_half8(__m256 d) {
  const __m256 w = _mm256_mul_ps(d, d);
  const __m256 dw = _mm256_mul_ps(d, w);
  const __m256 quarter = _mm256_mul_ps(d, _mm256_set1_ps(0.25f));
  const __m256 c0 = _mm256_set1_ps((-1.0f / 3.0f) / 16.0f);
  const __m256 c1 = _mm256_set1_ps((2.0f / 15.0f) / 64.0f);
  const __m256 near = _mm256_fmadd_ps(_mm256_fmadd_ps(c1, w, c0), dw, quarter);
  // Each lane takes the form its own excess calls for, whatever its neighbours need.
  const __m256 is_far = _mm256_cmp_ps(d, _mm256_set1_ps(0.18f), _CMP_GE_OQ);
  if (!_mm256_movemask_ps(is_far)) [[likely]] return near;
  // P's coefficients c_i (for tanh u) divided by 16 * 4^i.
  const __m256 q0 = _mm256_set1_ps(-3.33332819422e-1f / 16.0f);
  const __m256 q1 = _mm256_set1_ps(1.33314422036e-1f / 64.0f);
  const __m256 q2 = _mm256_set1_ps(-5.37397155531e-2f / 256.0f);
  const __m256 q3 = _mm256_set1_ps(2.06390887954e-2f / 1024.0f);
  const __m256 q4 = _mm256_set1_ps(-5.70498872745e-3f / 4096.0f);
  const __m256 w2 = _mm256_mul_ps(w, w);
  const __m256 lo = _mm256_fmadd_ps(q1, w, q0);
  const __m256 hi = _mm256_fmadd_ps(q4, w2, _mm256_fmadd_ps(q3, w, q2));
  const __m256 p = _mm256_fmadd_ps(hi, w2, lo);
  const __m256 small = _mm256_blendv_ps(near, _mm256_fmadd_ps(p, dw, quarter), is_far);
  const __m256 is_large = _mm256_cmp_ps(d, _mm256_set1_ps(1.25f), _CMP_GE_OQ);
  // The resonators rarely overshoot the knee that far; skip the exponential then.
  if (!_mm256_movemask_ps(is_large)) return small;
  const __m256 e = exp8_positive(d);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 large = _mm256_sub_ps(_mm256_set1_ps(0.5f), _mm256_div_ps(one, _mm256_add_ps(e, one)));
  return _mm256_blendv_ps(small, large, is_large);
}

// tanh u for u >= 0 (finite or +inf), as twice the half-scaled form at 2u.
inline __m256 tanh8_positive(__m256 u) {
  const __m256 t = half_tanh_half8(_mm256_add_ps(u, u));
  return _mm256_add_ps(t, t);
}

// y beyond +-knee becomes +-(knee + 0.5 tanh(0.5 (|y| - knee))); other lanes pass.
// The same as knee + 0.5 tanh(0.5 (y - knee)) above and -knee + 0.5 tanh(0.5 (y + knee))
// below, since |y| - knee and -(y + knee) round alike and tanh is odd. It makes no test
// of its own whether any lane is past the knee: its caller has made that test already.
inline __m256 soft_limit8(__m256 y, __m256 knee) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 mag = _mm256_andnot_ps(sign, y);
  const __m256 over = _mm256_cmp_ps(mag, knee, _CMP_GT_OQ);
  // Lanes inside the knee give a negative excess, whose value the blend discards.
  const __m256 g = half_tanh_half8(_mm256_sub_ps(mag, knee));
  const __m256 limited = _mm256_or_ps(_mm256_add_ps(knee, g), _mm256_and_ps(sign, y));
  return _mm256_blendv_ps(y, limited, over);
}

}  // namespace tg::manifold
