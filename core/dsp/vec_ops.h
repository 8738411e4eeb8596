// The lane-wise vector operations that engines write their wide loops in, at two widths:
// eight floats (AVX2, every machine the plug-ins load on) and sixteen (AVX-512, taken
// where best_simd_level() finds it). An engine derives its own operation set from one of
// these, adding what only its loops need, and writes a loop once over either; every lane
// then computes the same operations in the same order at both widths, so the two forms
// give the same numbers.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "dsp/simd_level.h"

namespace tg::dsp {

#define TG_VEC_OP [[gnu::always_inline]] static inline
#define TG_VEC_OP512 [[gnu::always_inline]] TG_AVX512_TARGET static inline

struct vec8 {
  using F = __m256;
  using I = __m256i;
  static constexpr int kWidth = 8;

  TG_VEC_OP F set1(float x) { return _mm256_set1_ps(x); }
  TG_VEC_OP I set1i(int32_t x) { return _mm256_set1_epi32(x); }
  TG_VEC_OP F zero() { return _mm256_setzero_ps(); }
  TG_VEC_OP F load(const float* p) { return _mm256_load_ps(p); }
  TG_VEC_OP F loadu(const float* p) { return _mm256_loadu_ps(p); }
  TG_VEC_OP void store(float* p, F v) { _mm256_store_ps(p, v); }
  TG_VEC_OP void storeu(float* p, F v) { _mm256_storeu_ps(p, v); }
  TG_VEC_OP F add(F a, F b) { return _mm256_add_ps(a, b); }
  TG_VEC_OP F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  TG_VEC_OP F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  TG_VEC_OP F div(F a, F b) { return _mm256_div_ps(a, b); }
  TG_VEC_OP F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  TG_VEC_OP F min(F a, F b) { return _mm256_min_ps(a, b); }
  TG_VEC_OP F max(F a, F b) { return _mm256_max_ps(a, b); }
};

struct vec16 {
  using F = __m512;
  using I = __m512i;
  static constexpr int kWidth = 16;
  // GCC 12 warns falsely of an uninitialised pass-through inside the unmasked forms of
  // some operations (min and max among them); their masked forms over every lane are the
  // same instructions without the warning.
  static constexpr __mmask16 kAll = 0xffff;

  TG_VEC_OP512 F set1(float x) { return _mm512_set1_ps(x); }
  TG_VEC_OP512 I set1i(int32_t x) { return _mm512_set1_epi32(x); }
  TG_VEC_OP512 F zero() { return _mm512_setzero_ps(); }
  TG_VEC_OP512 F load(const float* p) { return _mm512_load_ps(p); }
  TG_VEC_OP512 F loadu(const float* p) { return _mm512_loadu_ps(p); }
  TG_VEC_OP512 void store(float* p, F v) { _mm512_store_ps(p, v); }
  TG_VEC_OP512 void storeu(float* p, F v) { _mm512_storeu_ps(p, v); }
  TG_VEC_OP512 F add(F a, F b) { return _mm512_add_ps(a, b); }
  TG_VEC_OP512 F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  TG_VEC_OP512 F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  TG_VEC_OP512 F div(F a, F b) { return _mm512_div_ps(a, b); }
  TG_VEC_OP512 F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  TG_VEC_OP512 F min(F a, F b) { return _mm512_maskz_min_ps(kAll, a, b); }
  TG_VEC_OP512 F max(F a, F b) { return _mm512_maskz_max_ps(kAll, a, b); }
};

}  // namespace tg::dsp
