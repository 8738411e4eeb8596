// The vector operations the bank and its soft limit are written in, at two widths: eight
// modes a vector (AVX2, every x86-64 machine the plug-ins load on) and sixteen (AVX-512,
// chosen at create where the processor has it). Both do the same operation in every lane,
// so a loop written once over either gives the same numbers lane for lane.
//
// The output sums stay eight lanes wide in both forms (lane j adds modes j, 8 + j, 16 + j,
// ... in that order), so a sixteen-mode product goes in as its low half, then its high one.
#pragma once

#include <immintrin.h>

#include "dsp/simd_level.h"

namespace tg::manifold {

#define TG_MFLD_OP [[gnu::always_inline]] static inline

struct ops8 {
  using reg = __m256;
  using ireg = __m256i;
  using mask = __m256;
  static constexpr int width = 8;

  TG_MFLD_OP reg set1(float x) { return _mm256_set1_ps(x); }
  TG_MFLD_OP ireg set1i(int x) { return _mm256_set1_epi32(x); }
  TG_MFLD_OP reg load(const float* p) { return _mm256_load_ps(p); }
  TG_MFLD_OP reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  TG_MFLD_OP void store(float* p, reg v) { _mm256_store_ps(p, v); }
  TG_MFLD_OP reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
  TG_MFLD_OP reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
  TG_MFLD_OP reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
  TG_MFLD_OP reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
  TG_MFLD_OP reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
  TG_MFLD_OP reg min(reg a, reg b) { return _mm256_min_ps(a, b); }
  TG_MFLD_OP reg bit_and(reg a, reg b) { return _mm256_and_ps(a, b); }
  TG_MFLD_OP reg bit_andnot(reg a, reg b) { return _mm256_andnot_ps(a, b); }
  TG_MFLD_OP reg bit_or(reg a, reg b) { return _mm256_or_ps(a, b); }
  TG_MFLD_OP reg round_nearest(reg a) {
    return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  // 2^n for a whole-numbered n in the exponent range.
  TG_MFLD_OP reg pow2(reg n) {
    const ireg e = _mm256_add_epi32(_mm256_cvtps_epi32(n), set1i(127));
    return _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
  }
  TG_MFLD_OP mask greater(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  TG_MFLD_OP mask at_least(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  TG_MFLD_OP bool any(mask m) { return _mm256_movemask_ps(m) != 0; }
  // Lanes of m from b, the others from a.
  TG_MFLD_OP reg blend(reg a, reg b, mask m) { return _mm256_blendv_ps(a, b, m); }
  TG_MFLD_OP __m256 lanes_start(reg p) { return p; }
  TG_MFLD_OP __m256 lanes_add(__m256 s, reg p) { return _mm256_add_ps(s, p); }
};

#define TG_MFLD_OP512 [[gnu::always_inline]] TG_AVX512_TARGET static inline

struct ops16 {
  using reg = __m512;
  using ireg = __m512i;
  using mask = __mmask16;
  static constexpr int width = 16;
  // GCC 12 warns of an uninitialised pass-through in the unmasked forms of some
  // operations (and of the cast to the low half); their zero-masked forms over every
  // lane are the same instructions without it.
  static constexpr __mmask16 kAll = 0xffff;

  TG_MFLD_OP512 reg set1(float x) { return _mm512_set1_ps(x); }
  TG_MFLD_OP512 ireg set1i(int x) { return _mm512_set1_epi32(x); }
  TG_MFLD_OP512 reg load(const float* p) { return _mm512_load_ps(p); }
  TG_MFLD_OP512 reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  TG_MFLD_OP512 void store(float* p, reg v) { _mm512_store_ps(p, v); }
  TG_MFLD_OP512 reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
  TG_MFLD_OP512 reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
  TG_MFLD_OP512 reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
  TG_MFLD_OP512 reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
  TG_MFLD_OP512 reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
  TG_MFLD_OP512 reg min(reg a, reg b) { return _mm512_maskz_min_ps(kAll, a, b); }
  TG_MFLD_OP512 reg bit_and(reg a, reg b) { return _mm512_and_ps(a, b); }
  TG_MFLD_OP512 reg bit_andnot(reg a, reg b) { return _mm512_andnot_ps(a, b); }
  TG_MFLD_OP512 reg bit_or(reg a, reg b) { return _mm512_or_ps(a, b); }
  TG_MFLD_OP512 reg round_nearest(reg a) {
    return _mm512_maskz_roundscale_ps(kAll, a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  TG_MFLD_OP512 reg pow2(reg n) {
    const ireg e = _mm512_add_epi32(_mm512_maskz_cvtps_epi32(kAll, n), set1i(127));
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, e, 23));
  }
  TG_MFLD_OP512 mask greater(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  TG_MFLD_OP512 mask at_least(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  TG_MFLD_OP512 bool any(mask m) { return m != 0; }
  TG_MFLD_OP512 reg blend(reg a, reg b, mask m) { return _mm512_mask_blend_ps(m, a, b); }
  TG_MFLD_OP512 __m256 lanes_start(reg p) {
    return _mm256_add_ps(_mm512_extractf32x8_ps(p, 0), _mm512_extractf32x8_ps(p, 1));
  }
  TG_MFLD_OP512 __m256 lanes_add(__m256 s, reg p) {
    const __m256 lo = _mm512_extractf32x8_ps(p, 0);
    return _mm256_add_ps(_mm256_add_ps(s, lo), _mm512_extractf32x8_ps(p, 1));
  }
};

#undef TG_MFLD_OP
#undef TG_MFLD_OP512

}  // namespace tg::manifold
