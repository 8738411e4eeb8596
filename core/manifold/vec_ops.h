// The vector operations the bank and its soft limit are written in, at two widths: eight
// modes a vector (AVX2, every x86-64 machine the plug-ins load on) and sixteen (AVX-512,
// chosen at create where the processor has it). Both do the same operation in every lane,
// so a loop written once over either gives the same numbers lane for lane.
//
// The output sums run sixteen lanes wide in both forms: lane j adds modes j, 16 + j,
// 32 + j, ... in that order, and at the end lanes j and 8 + j meet in eight. Sixteen
// modes a vector that is one register; eight a vector it is two, the even vectors' sums
// and the odd ones'. Two chains of half the length let a frame's sums finish sooner.
#pragma once

#include <immintrin.h>

#include "dsp/vec_ops.h"

namespace tg::manifold {

#define TG_MFLD_OP TG_VEC_OP

struct ops8 : tg::dsp::vec8 {
  using reg = F;
  using ireg = I;
  using mask = __m256;

  TG_MFLD_OP reg broadcast(const float* p) { return _mm256_broadcast_ss(p); }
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

  // The sixteen-lane sums: modes 16i + j (vector 2i) in `even`, 16i + 8 + j in `odd`.
  struct sums {
    __m256 even, odd;
  };
  static constexpr int kVectorsPerSum = 2;
  // Vector q's products start (the first two) or add to their half.
  TG_MFLD_OP void sum_start(sums& s, reg p, int q) { (q % 2 ? s.odd : s.even) = p; }
  TG_MFLD_OP void sum_add(sums& s, reg p, int q) {
    __m256& h = q % 2 ? s.odd : s.even;
    h = _mm256_add_ps(h, p);
  }
  TG_MFLD_OP sums sum_load(const float* lo, const float* hi) { return {load(lo), load(hi)}; }
  TG_MFLD_OP void sum_store(float* lo, float* hi, const sums& s) {
    store(lo, s.even);
    store(hi, s.odd);
  }
  TG_MFLD_OP __m256 sum_fold(const sums& s) { return _mm256_add_ps(s.even, s.odd); }
};

#define TG_MFLD_OP512 TG_VEC_OP512

struct ops16 : tg::dsp::vec16 {
  using reg = F;
  using ireg = I;
  using mask = __mmask16;

  TG_MFLD_OP512 reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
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

  using sums = __m512;
  static constexpr int kVectorsPerSum = 1;
  TG_MFLD_OP512 void sum_start(sums& s, reg p, int) { s = p; }
  TG_MFLD_OP512 void sum_add(sums& s, reg p, int) { s = _mm512_add_ps(s, p); }
  TG_MFLD_OP512 sums sum_load(const float* lo, const float* hi) {
    return _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_load_ps(lo)), _mm256_load_ps(hi), 1);
  }
  TG_MFLD_OP512 void sum_store(float* lo, float* hi, const sums& s) {
    _mm256_store_ps(lo, _mm512_extractf32x8_ps(s, 0));
    _mm256_store_ps(hi, _mm512_extractf32x8_ps(s, 1));
  }
  TG_MFLD_OP512 __m256 sum_fold(const sums& s) {
    return _mm256_add_ps(_mm512_extractf32x8_ps(s, 0), _mm512_extractf32x8_ps(s, 1));
  }
};

#undef TG_MFLD_OP
#undef TG_MFLD_OP512

}  // namespace tg::manifold
