// The resonators' soft limit on a vector of modes at once, with a vector tanh in single
// precision. Loud input drives many modes past the knee in the same frame, and a call
// of the library's tanhf per mode would then cost more than the modes themselves. The
// tanh stays within a few units in the last place of tanhf (held by
// tests/core/manifold_soft_limit_test.cpp). The body is written once
// (soft_limit_form.inc) for both vector widths; every lane comes out the same in both.
#pragma once

#include <immintrin.h>

#include "manifold/vec_ops.h"

namespace tg::manifold {

namespace form8 {
using ops = ops8;
#define TG_MFLD_FORM
#include "manifold/soft_limit_form.inc"
#undef TG_MFLD_FORM
}  // namespace form8

namespace form16 {
using ops = ops16;
#define TG_MFLD_FORM TG_AVX512_TARGET
#include "manifold/soft_limit_form.inc"
#undef TG_MFLD_FORM
}  // namespace form16

inline __m256 tanh8_positive(__m256 u) { return form8::tanh_positive(u); }
inline __m256 soft_limit8(__m256 y, __m256 knee) { return form8::soft_limit(y, knee); }

}  // namespace tg::manifold
