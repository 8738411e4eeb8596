#include "grain/color.h"

#include <cmath>
#include <cstdlib>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "grain/sp1200.h"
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
  float tanh_stage[2][4];  // tanh of each ladder stage, carried between ticks
};

namespace {

constexpr tg_color_params kDefaults = {12, 26040.0f, 800.0f, 0.5f, 0.0f, 1.0f, 1.0f};

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

inline float tick(tg_color* h, int c, float x) {
  return tg::grain::ssm2044_step(h->filter[c], h->tanh_stage[c], sp1200_tick(&h->sp[c], x));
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
  h->drive_gain = db_to_gain(0.0f);
  return h;
}

int tg_color_set(tg_color* h, const tg_color_params* p) {
  if (!h || !p) return -1;
  if (uint32_t(p->bits) - 8u > 8u) return -1;  // 8 to 16, without signed overflow
  if (!within(p->sp_rate, 22050.0f, 48000.0f) || !within(p->cutoff, 20.0f, 20000.0f) ||
      !within(p->resonance, 0.0f, 1.0f) || !within(p->drive_db, 0.0f, 24.0f) ||
      !within(p->mix, 0.0f, 1.0f) || !within(p->pitch, 0.5f, 2.0f))
    return -1;
  h->settings = *p;
  const float rate = p->sp_rate * p->pitch;
  for (int c = 0; c < 2; ++c) {
    sp1200_set_rate(&h->sp[c], rate);
    h->sp[c].bits = p->bits;
    h->sp[c].levels = int32_t(1) << (p->bits - 1);
    ssm2044_set(&h->filter[c], p->cutoff, p->resonance);
  }
  h->drive_gain = db_to_gain(p->drive_db);
  return 0;
}

int tg_color_process(tg_color* h, const float* in_l, const float* in_r, float* out_l,
                     float* out_r, int32_t n) {
  if (!h || !in_l || !out_l || n <= 0) return -1;
  tg::dsp::ftz_scope ftz;
  const float mix = h->settings.mix;
  const float dry = 1.0f - mix;
  const float gain = h->drive_gain;
  using tg::dsp::finite_or_zero;
  for (int32_t i = 0; i < n; ++i) {
    const float xl = finite_or_zero(in_l[i]) * gain;
    float xr, yl, yr;
    if (in_r) {
      xr = finite_or_zero(in_r[i]) * gain;
      yl = tick(h, 0, xl);
      yr = tick(h, 1, xr);
    } else {
      yl = tick(h, 0, xl);
      xr = xl;
      yr = yl;
    }
    out_l[i] = std::fma(mix, yl, dry * xl);
    if (out_r) out_r[i] = std::fma(mix, yr, dry * xr);
  }
  return 0;
}

void tg_color_destroy(tg_color* h) { std::free(h); }

}  // extern "C"
