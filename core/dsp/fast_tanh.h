// A single-precision tanh that is several times cheaper than the C library's tanhf and
// stays within one unit in the last place of tanh rounded from double (held by a test
// over the float range). It works in float, on pieces picked by the input's own bits:
// bits >> 16 gives 128 pieces per binade from 2^-12 up to 9.25. Each piece has an
// expansion point x0 = lo + d inside it whose tanh lies within a few hundred-thousandths
// of a last place of a float f (most pieces; see tools/tanh_table/make_table.py), and
// tanh(lo + t) = f + (t - d) (c1 + c2 t). The table keeps -d as nd. The correction is a small fraction of f, so
// the last fused multiply-add rounds once at f's scale. Below 2^-12 tanh(x) is x in
// float and comes back unchanged, subnormals included; from 9.25 up it is 1.
//
// There is no conversion, no division and no branch: a tick's cost is the piece's
// index (a shift and a 16-bit clamp), one load per coefficient and two fused
// multiply-adds, which keeps the latency short in recurrences where each tanh waits for
// the one before it. The sign goes onto t - d and f, never onto the result, so it costs
// nothing on the way.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "dsp/fast_tanh_table.h"

namespace tg::dsp {

namespace detail {

// S tanh(x / S) on lanes 0 and 1, for S = 1 or 32 (loops that keep their state on the
// larger scale). Every step scales exactly, so the two agree bit for bit wherever x / S
// and the result are normal floats. Lanes 2 and 3 of the result hold no tanh.
template <int S>
inline __m128 tanh_lanes(__m128 x) noexcept {
  static_assert(S == 1 || S == 32);
  constexpr uint32_t kShift = S == 1 ? 0 : 5 << 7;  // S moves the bits by 5 binades
  const __m128 signf = _mm_set1_ps(-0.0f);
  const __m128 ax = _mm_andnot_ps(signf, x);
  // The row: 0 below 2^-12 S, then one per piece, the last for 9.25 S up (infinities
  // and NaN too). The indices fit in 16 bits, so 16-bit saturating steps clamp them.
  const __m128i j = _mm_min_epu16(_mm_subs_epu16(_mm_srli_epi32(_mm_castps_si128(ax), 16),
                                                 _mm_set1_epi32(kTanhFirstPiece + kShift - 1)),
                                  _mm_set1_epi32(kTanhRows - 1));
  const uint64_t both = uint64_t(_mm_cvtsi128_si64(j));
  const uint32_t r0 = uint32_t(both), r1 = uint32_t(both >> 32);
  auto pair = [&](const float* c) {
    return _mm_insert_ps(_mm_load_ss(c + r0), _mm_load_ss(c + r1), 0x10);
  };
  // t from the piece's start; on the last row from the top itself, so that t stays
  // finite there, and min(top, NaN) is NaN, which then reaches the result. Tiny inputs
  // are t, on a row that passes t through.
  const __m128 xc = _mm_min_ps(_mm_set1_ps(9.25f * S), ax);
  const __m128 tiny = _mm_cmplt_ps(ax, _mm_set1_ps(0x1p-12f * S));
  const __m128 lo = _mm_andnot_ps(tiny, _mm_and_ps(xc, _mm_castsi128_ps(_mm_set1_epi32(~0xffff))));
  const __m128 ts = _mm_sub_ps(xc, lo);  // S t
  const __m128 s = _mm_and_ps(signf, x);
  if constexpr (S == 1) {
    const __m128 q = _mm_fmadd_ps(pair(kTanhPieces.c2), ts, pair(kTanhPieces.c1));
    const __m128 td = _mm_xor_ps(_mm_add_ps(ts, pair(kTanhPieces.nd)), s);
    return _mm_fmadd_ps(td, q, _mm_xor_ps(pair(kTanhPieces.f), s));
  } else {
    const __m128 q = _mm_fmadd_ps(pair(kTanhPieces.c2), _mm_mul_ps(ts, _mm_set1_ps(1.0f / S)),
                                  pair(kTanhPieces.c1));
    // s (S t - S d) as one exact fused step; the tiny row's nd is +0, so that -0 keeps
    // its sign.
    const __m128 ss = _mm_or_ps(_mm_set1_ps(float(S)), s);  // +-S
    const __m128 td = _mm_fmadd_ps(pair(kTanhPieces.nd), ss, _mm_xor_ps(ts, s));
    return _mm_fmadd_ps(td, q, _mm_mul_ps(pair(kTanhPieces.f), ss));
  }
}

}  // namespace detail

// tanh of lanes 0 and 1 of x; lanes 2 and 3 of the result hold no tanh.
inline __m128 fast_tanhf2(__m128 x) noexcept { return detail::tanh_lanes<1>(x); }

inline float fast_tanhf(float x) noexcept { return _mm_cvtss_f32(fast_tanhf2(_mm_set_ss(x))); }

// 32 tanh(a / 32) on lanes 0 and 1 of a, for loops kept on that scale: bit for bit
// 32 fast_tanhf(a / 32) wherever a / 32 and the result are normal floats.
inline __m128 tanh32_lanes(__m128 a) noexcept { return detail::tanh_lanes<32>(a); }

}  // namespace tg::dsp
