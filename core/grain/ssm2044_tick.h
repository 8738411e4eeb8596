// The ladder's per-sample step, shared by the exported tick and the engine's loop. The
// engine keeps tanh of each stage between ticks (a stage's new tanh is the next tick's
// old one), which saves four of the nine tanh evaluations; the exported tick, whose
// record has no room for that, recomputes them. Both give the same numbers.
#pragma once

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

}  // namespace tg::grain
