/*
 * Derives the ladder's coefficients from cutoff and resonance and runs single samples through the
 * shared step; init must come first, as set reads its sample rate.
 */
#include "grain/ssm2044.h"

#include <cmath>

#include "dsp/fast_tanh.h"
#include "grain/ssm2044_tick.h"

namespace {
constexpr float kTwoPi = 6.2831855f;     // 2*pi in single precision
constexpr float kMaxCutoffShare = 0.45f;  // of the sample rate
constexpr float kMaxG = 0.95f;
}  // namespace

extern "C" {

void ssm2044_init(ssm2044* f, float sample_rate) {
  for (float& s : f->stage) s = 0.0f;
  f->g = 0.5f;
  f->k = 0.0f;
  f->sample_rate = sample_rate;
}

void ssm2044_set(ssm2044* f, float cutoff, float resonance) {
  float fc = cutoff > 20.0f ? cutoff : 20.0f;
  const float top = kMaxCutoffShare * f->sample_rate;
  // The ceiling comes last, so it wins over the 20 Hz floor.
  fc = top < fc ? top : fc;
  f->k = resonance < 0.0f ? 0.0f : (resonance > 1.0f ? 4.0f : 4.0f * resonance);
  const float w = (fc * kTwoPi) * (1.0f / f->sample_rate);
  float g = w / std::fma(0.5f, w, 1.0f);
  // At 48000 Hz the cap holds from about 13.8 kHz up.
  f->g = g > kMaxG ? kMaxG : g;
}

float ssm2044_tick(ssm2044* f, float x) {
  float t[4];
  // The step needs tanh of the stages before they move.
  for (int i = 0; i < 4; ++i) t[i] = tg::dsp::fast_tanhf(f->stage[i]);
  return tg::grain::ssm2044_step(*f, t, x);
}

void ssm2044_reset(ssm2044* f) {
  for (float& s : f->stage) s = 0.0f;
}

}  // extern "C"
