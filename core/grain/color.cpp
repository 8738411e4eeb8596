/*
 * Colours a block of audio: each sample is cleaned and scaled by the drive gain, then runs through
 * a sampler stage into a ladder filter, and the result is blended with the driven input. The
 * handle carries phase, held samples and ladder state from one call to the next, so consecutive
 * blocks join up. Setting parameters refreshes the coefficients that processing then reads. Stereo
 * input takes a two-lane vector path, while mono steps the left units alone.
 */
#include "grain/color.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "grain/sp1200.h"
#include "grain/sp1200_tick.h"
#include "grain/ssm2044.h"
#include "grain/ssm2044_tick.h"

// Each channel has its own sampler stage and ladder: sharing one pair between the
// channels would leak one into the other and halve the capture rate and the cutoff's
// effective tick rate in stereo.
struct tg_color {
  sp1200 sp[2];
  ssm2044 filter[2];
  tg_color_params settings;
  float drive_gain;
  // Must always match filter[c].stage: code that changes a stage outside the step functions has to
  // refresh its tanh here too.
  float tanh_stage[2][4];  // tanh of each ladder stage, carried between ticks
};

namespace {

constexpr tg_color_params kDefaults = {12, 26040.0f, 800.0f, 0.5f, 0.0f, 1.0f, 1.0f};

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

// 0 dB gives 1, 20 dB gives 10.
float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

inline float tick(tg_color* h, int c, float x) {
  return tg::grain::ssm2044_step(h->filter[c], h->tanh_stage[c], tg::grain::sp1200_step(h->sp[c], x));
}

// Stereo: both channels' ladders as the two lanes of one vector, in locals for the
// length of the call.
void process_stereo(tg_color* h, const float* in_l, const float* in_r, float* out_l,
                    float* out_r, int32_t n, float gain, float mix, float dry) {
  using tg::dsp::finite_or_zero;
  const ssm2044& fl = h->filter[0];
  const ssm2044& fr = h->filter[1];
  __m128 s[4], t[4];
  for (int j = 0; j < 4; ++j) {
    s[j] = _mm_setr_ps(fl.stage[j], fr.stage[j], 0.0f, 0.0f);
    t[j] = _mm_setr_ps(h->tanh_stage[0][j], h->tanh_stage[1][j], 0.0f, 0.0f);
  }
  const __m128 g = _mm_setr_ps(fl.g, fr.g, 0.0f, 0.0f);
  const __m128 k = _mm_setr_ps(fl.k, fr.k, 0.0f, 0.0f);
  // Runs from 1 at k = 0 to 1.5 at k = 4.
  const __m128 drive =
      _mm_fmadd_ps(_mm_mul_ps(k, _mm_set1_ps(0.5f)), _mm_set1_ps(0.25f), _mm_set1_ps(1.0f));
  // Working copies: the samplers, like s and t, reach the handle only through the write-back after
  // the loop, so leaving early would lose the block's state.
  sp1200 spl = h->sp[0], spr = h->sp[1];
  for (int32_t i = 0; i < n; ++i) {
    // Cleaned before anything recursive sees it, since a NaN would stay in the smoother and ladder
    // for good.
    const float xl = finite_or_zero(in_l[i]) * gain;
    const float xr = finite_or_zero(in_r[i]) * gain;
    const __m128 x = _mm_setr_ps(tg::grain::sp1200_step(spl, xl), tg::grain::sp1200_step(spr, xr),
                                 0.0f, 0.0f);
    const __m128 y = tg::grain::ssm2044_step2(s, t, g, k, drive, x);
    // The dry part is xl, after the gain, so drive is heard even at mix 0. Both inputs of a frame
    // are read before either output is written.
    out_l[i] = std::fma(mix, _mm_cvtss_f32(y), dry * xl);
    // The shuffle brings lane 1, the right channel, down to lane 0.
    if (out_r) out_r[i] = std::fma(mix, _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1)), dry * xr);
  }
  h->sp[0] = spl;
  h->sp[1] = spr;
  alignas(16) float sv[4], tv[4];
  for (int j = 0; j < 4; ++j) {
    _mm_store_ps(sv, s[j]);
    _mm_store_ps(tv, t[j]);
    h->filter[0].stage[j] = sv[0];
    h->filter[1].stage[j] = sv[1];
    h->tanh_stage[0][j] = tv[0];
    h->tanh_stage[1][j] = tv[1];
  }
}

}  // namespace

extern "C" {

tg_color* tg_color_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0) return nullptr;
  auto* h = static_cast<tg_color*>(std::calloc(1, sizeof(tg_color)));
  if (!h) return nullptr;
  h->settings = kDefaults;
  for (int c = 0; c < 2; ++c) {
    sp1200_init(&h->sp[c], kDefaults.bits, float(sample_rate), kDefaults.sp_rate);
    ssm2044_init(&h->filter[c], float(sample_rate));
    ssm2044_set(&h->filter[c], kDefaults.cutoff, kDefaults.resonance);
  }
  // Has to agree with drive_db in kDefaults.
  h->drive_gain = db_to_gain(0.0f);
  return h;
}

int tg_color_set(tg_color* h, const tg_color_params* p) {
  if (!h || !p) return -1;
  // 7 wraps round to a huge value and 17 gives 9, so both fail.
  if (uint32_t(p->bits) - 8u > 8u) return -1;  // 8 to 16, without signed overflow
  if (!within(p->sp_rate, 22050.0f, 48000.0f) || !within(p->cutoff, 20.0f, 20000.0f) ||
      !within(p->resonance, 0.0f, 1.0f) || !within(p->drive_db, 0.0f, 24.0f) ||
      !within(p->mix, 0.0f, 1.0f) || !within(p->pitch, 0.5f, 2.0f))
    return -1;
  // Reached only once every field has passed, so a rejected call leaves the handle as it was.
  h->settings = *p;
  const float rate = p->sp_rate * p->pitch;
  for (int c = 0; c < 2; ++c) {
    sp1200_set_rate(&h->sp[c], rate);
    h->sp[c].bits = p->bits;
    // 12 bits give 2048 levels per polarity; the step reads levels, not bits, so the two must
    // change together.
    h->sp[c].levels = int32_t(1) << (p->bits - 1);
    ssm2044_set(&h->filter[c], p->cutoff, p->resonance);
  }
  h->drive_gain = db_to_gain(p->drive_db);
  return 0;
}

int tg_color_process(tg_color* h, const float* in_l, const float* in_r, float* out_l,
                     float* out_r, int32_t n) {
  if (!h || !in_l || !out_l || n <= 0) return -1;
  // Lasts until return, covering both paths.
  tg::dsp::ftz_scope ftz;
  const float mix = h->settings.mix;
  const float dry = 1.0f - mix;
  const float gain = h->drive_gain;
  if (in_r) {
    process_stereo(h, in_l, in_r, out_l, out_r, n, gain, mix, dry);
    return 0;
  }
  // Mono: the left units alone, both outputs equal.
  for (int32_t i = 0; i < n; ++i) {
    const float xl = tg::dsp::finite_or_zero(in_l[i]) * gain;
    const float yl = tick(h, 0, xl);
    const float o = std::fma(mix, yl, dry * xl);
    out_l[i] = o;
    if (out_r) out_r[i] = o;
  }
  return 0;
}

void tg_color_destroy(tg_color* h) { std::free(h); }

}  // extern "C"
