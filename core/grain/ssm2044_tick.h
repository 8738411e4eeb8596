// The ladder's per-sample step, shared by the exported tick and the engine's loop. The
// engine keeps tanh of each stage between ticks (a stage's new tanh is the next tick's
// old one), which saves four of the nine tanh evaluations; the exported tick, whose
// record has no room for that, recomputes them. Both give the same numbers.
#pragma once

#include <immintrin.h>

#include <cmath>

#include "dsp/fast_tanh.h"
#include "grain/ssm2044.h"

namespace tg::grain {

// t[i] must hold tanh(f.stage[i]) on entry; it holds the new values on return.
inline float ssm2044_step(ssm2044& f, float t[4], float x) {
  using tg::dsp::fast_tanhf;
  const float fb = fast_tanhf(f.k * f.stage[3]);
  const float u = fast_tanhf(std::fma(f.k * 0.5f, 0.25f, 1.0f) * (x - fb));
  f.stage[0] = std::fma(f.g, u - t[0], f.stage[0]);
  const float t0 = fast_tanhf(f.stage[0]);
  f.stage[1] = std::fma(f.g, t0 - t[1], f.stage[1]);
  const float t1 = fast_tanhf(f.stage[1]);
  f.stage[2] = std::fma(f.g, t1 - t[2], f.stage[2]);
  const float t2 = fast_tanhf(f.stage[2]);
  f.stage[3] = std::fma(f.g, t2 - t[3], f.stage[3]);
  t[0] = t0;
  t[1] = t1;
  t[2] = t2;
  t[3] = fast_tanhf(f.stage[3]);
  return f.stage[3];
}

// Two ladders side by side, one per lane (lanes 0 and 1; 2 and 3 are spare): the same
// steps as ssm2044_step, so each lane gives the numbers of its own ladder ticked alone.
// The two channels' chains of dependent tanh then overlap instead of waiting for one
// another. g and k are the coefficients, lane by lane; drive is (k / 2) / 4 + 1, formed
// once by the caller.
inline __m128 ssm2044_step2(__m128 s[4], __m128 t[4], __m128 g, __m128 k, __m128 drive,
                            __m128 x) {
  using tg::dsp::fast_tanhf2;
  const __m128 fb = fast_tanhf2(_mm_mul_ps(k, s[3]));
  const __m128 u = fast_tanhf2(_mm_mul_ps(drive, _mm_sub_ps(x, fb)));
  s[0] = _mm_fmadd_ps(g, _mm_sub_ps(u, t[0]), s[0]);
  const __m128 t0 = fast_tanhf2(s[0]);
  s[1] = _mm_fmadd_ps(g, _mm_sub_ps(t0, t[1]), s[1]);
  const __m128 t1 = fast_tanhf2(s[1]);
  s[2] = _mm_fmadd_ps(g, _mm_sub_ps(t1, t[2]), s[2]);
  const __m128 t2 = fast_tanhf2(s[2]);
  s[3] = _mm_fmadd_ps(g, _mm_sub_ps(t2, t[3]), s[3]);
  t[0] = t0;
  t[1] = t1;
  t[2] = t2;
  t[3] = fast_tanhf2(s[3]);
  return s[3];
}

}  // namespace tg::grain
