// Tape echo engine: validation (set), derivation (recompute_derived) and the sample loop
// (process) kept apart; the loop reads only derived values.
#include "echo/echo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "echo/echo_record.h"

namespace {

constexpr float kTwoPi = 6.2831855f;           // 2 pi in single precision
constexpr float kWowRateMax = 37.699112f;      // 6 Hz in radians per second
constexpr float kFlutterPole = 188.49556f;     // 2 pi * 30 Hz
constexpr float kPreEmphasis = 753.98224f;     // 2 pi * 120 Hz
constexpr float kQuarterPi = 0.7853982f;
constexpr float kHeadGain = 1.4142135f;        // sqrt 2, shared by the heads in use
constexpr float kInvTwo32 = 2.3283064e-10f;    // 2^-32
constexpr float kDriveEngaged = 1.001f;
// Tapes hold two seconds plus room for the interpolator and the modulation.
constexpr int32_t kTapeMargin = 16;
// The largest power of two a signed 32-bit tape length and mask can hold; rates that
// would need the next one are refused by create.
constexpr int64_t kTapeLenMax = int64_t(1) << 30;
// Frames per pass of the sample loop (see process).
constexpr int32_t kChunk = 128;

constexpr tg_echo_params kDefaults = {300.0f, 0.35f, 0.3f, 1,    0.65f, 1.2f,
                                      0.2f,   0.1f,  0.3f, 0.2f, 0.6f};

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

bool all_finite(const tg_echo_params& p) {
  const float f[] = {p.time_ms,   p.feedback,  p.mix,        p.head_spacing,
                     p.wow_rate,  p.wow_depth, p.flutter,    p.tape_age,
                     p.saturation, p.width};
  for (float v : f)
    if (tg::dsp::is_nonfinite(v)) return false;
  return true;
}

void recompute_derived(tg_echo* e) {
  const tg_echo_params& s = e->settings;
  const float fs = float(e->sample_rate);

  const float t = s.time_ms < 20.0f ? 0.02f : (s.time_ms > 2000.0f ? 2.0f : s.time_ms * 0.001f);
  e->head_count = s.heads < 1 ? 1 : (s.heads > 3 ? 3 : s.heads);

  const float d = fs * t;
  float sp = s.head_spacing, sp2 = s.head_spacing * s.head_spacing;
  if (s.head_spacing < 0.3f) {
    sp = 0.3f;
    sp2 = 0.09f;
  } else if (s.head_spacing > 1.0f) {
    sp = 1.0f;
    sp2 = 1.0f;
  }
  e->head_delay[0] = d;
  e->head_delay[1] = d * sp;
  e->head_delay[2] = sp2 * d;

  const float w = clamp01(s.width);
  e->head_pan[0] = e->head_pan[1] = e->head_pan[2] = 0.0f;
  if (e->head_count == 2) {
    e->head_pan[0] = -0.5f * w;
    e->head_pan[1] = 0.5f * w;
  } else if (e->head_count == 3) {
    e->head_pan[0] = -0.7f * w;
    e->head_pan[2] = 0.7f * w;
  }
  // Constant-power pan: the loop multiplies g * cos(theta) (and sin) by the head signal,
  // so the products are formed here once, in the same order.
  const float g = kHeadGain / float(e->head_count);
  for (int h = 0; h < 3; ++h) {
    const float theta = (1.0f + e->head_pan[h]) * kQuarterPi;
    e->head_gain_l[h] = g * std::cos(theta);
    e->head_gain_r[h] = g * std::sin(theta);
  }

  const float r = s.wow_rate < 0.0f ? 0.0f : (s.wow_rate > 6.0f ? kWowRateMax : s.wow_rate * kTwoPi);
  e->wow_step = r / fs;
  e->wow_depth_smp =
      fs * (s.wow_depth < 0.0f ? 0.0f : (s.wow_depth > 1.0f ? 0.004f : s.wow_depth * 0.004f));
  e->flutter_depth_smp =
      fs * (s.flutter < 0.0f ? 0.0f : (s.flutter > 1.0f ? 0.001f : s.flutter * 0.001f));
  e->flutter_coeff = std::exp(-kFlutterPole / fs);
  e->drive = s.saturation < 0.0f ? 1.0f : (s.saturation > 1.0f ? 5.0f : 1.0f + 4.0f * s.saturation);

  // One-pole low-pass from 6000 Hz (new tape) down to 1800 Hz (full age).
  const float a = clamp01(s.tape_age);
  e->tone_coeff = std::exp(std::pow(0.3f, a) * 6000.0f * (-kTwoPi) / fs);
  const float pp = 1.0f - kPreEmphasis / fs;
  e->pre_pole = pp > 0.0f ? pp : 0.0f;
}

float* alloc_tape(int32_t len) {
  const size_t bytes = (size_t(len) * sizeof(float) + 31u) & ~size_t(31);
  auto* t = static_cast<float*>(std::aligned_alloc(32, bytes));
  if (t) std::memset(t, 0, bytes);
  return t;
}

}  // namespace

extern "C" {

tg_echo* tg_echo_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0) return nullptr;
  auto* e = static_cast<tg_echo*>(std::calloc(1, sizeof(tg_echo)));
  if (!e) return nullptr;
  e->sample_rate = sample_rate;
  e->max_frames = max_frames;

  // Two seconds at the rate, doubled in single precision as the derivation sees it;
  // wide arithmetic so that no rate overflows the length computation.
  const float fs = float(sample_rate);
  const int64_t m = int64_t(fs * 2.0f) + kTapeMargin;
  int64_t len = 1;
  while (len < m) len <<= 1;
  if (len > kTapeLenMax) {
    std::free(e);
    return nullptr;
  }
  e->tape_len = int32_t(len);
  e->tape_mask = int32_t(len - 1);
  e->tape_l = alloc_tape(e->tape_len);
  e->tape_r = alloc_tape(e->tape_len);
  if (!e->tape_l || !e->tape_r) {
    tg_echo_destroy(e);
    return nullptr;
  }

  e->settings = kDefaults;
  e->wow_phase[0] = 0.0f;
  e->wow_phase[1] = 2.0943952f;  // 2 pi / 3
  e->wow_phase[2] = 4.1887903f;  // 4 pi / 3
  e->rng_state = 0x12345678u;
  tg::echo::tape_stage_design(&e->stage);
  recompute_derived(e);
  return e;
}

int32_t tg_echo_set(tg_echo* e, const tg_echo_params* p) {
  if (!e || !p) return -1;
  // A non-finite field would reach the tape and circulate with every repeat.
  if (!all_finite(*p)) return -1;
  e->settings = *p;
  float& fb = e->settings.feedback;
  if (fb < 0.0f) {
    fb = 0.0f;
  } else if (p->saturation < 0.05f) {
    if (fb > 0.99f) fb = 0.99f;  // without saturation the loop gain stays below 1
  } else if (fb > 1.1f) {
    fb = 1.1f;
  }
  recompute_derived(e);
  return 0;
}

int32_t tg_echo_process(tg_echo* e, const float* in_l, const float* in_r, float* out_l,
                        float* out_r, int32_t n) {
  if (!e || !in_l || !out_l || n < 0) return -1;
  if (n == 0) return 0;
  tg::dsp::ftz_scope ftz;

  const float wet = clamp01(e->settings.mix);
  const float dry = 1.0f - wet;
  const float feedback = e->settings.feedback;
  const int heads = e->head_count;
  const bool saturate = e->drive > kDriveEngaged;
  const float drive = e->drive;
  const float k = 1.0f - e->pre_pole;
  const float tc = e->tone_coeff;
  const float tc1 = 1.0f - tc;
  const float fc = e->flutter_coeff;
  const float fc1 = 1.0f - fc;
  const float fdepth = e->flutter_depth_smp;
  const float wdepth = e->wow_depth_smp;
  const float wstep = e->wow_step;
  const int32_t mask = e->tape_mask;
  float* const tl = e->tape_l;
  float* const tr = e->tape_r;
  const float delay[3] = {e->head_delay[0], e->head_delay[1], e->head_delay[2]};
  const float gain_l[3] = {e->head_gain_l[0], e->head_gain_l[1], e->head_gain_l[2]};
  const float gain_r[3] = {e->head_gain_r[0], e->head_gain_r[1], e->head_gain_r[2]};

  uint32_t rng = e->rng_state;
  float flutter = e->flutter_lp;
  int32_t wp = e->write_pos;
  float phase[3] = {e->wow_phase[0], e->wow_phase[1], e->wow_phase[2]};
  float tone_l = e->tone_state[0], tone_r = e->tone_state[1];
  float pre_l = e->pre_state[0], pre_r = e->pre_state[1];

  // The frames run in chunks: all head reads of a chunk, then the saturation stage over
  // the chunk, then all tape writes. That is the frame-by-frame order exactly as long as
  // no head of a chunk reads what the same chunk writes, so a chunk is kept shorter than
  // the shortest delay any head can reach (the smoother never carries flutter beyond the
  // larger of its current value and its depth).
  // The longest reach must not wrap round the tape into the chunk either, which a
  // tape barely longer than two seconds allows at full wow.
  float shortest = delay[0], longest = delay[0];
  for (int h = 1; h < heads; ++h) {
    shortest = std::fmin(shortest, delay[h]);
    longest = std::fmax(longest, delay[h]);
  }
  const float swing = wdepth + std::fmax(std::fabs(flutter), fdepth) + 2.0f;
  const float room = std::fmin(shortest - swing, float(e->tape_len) - (longest + swing));
  const int32_t chunk = room >= float(kChunk) ? kChunk : (room >= 1.0f ? int32_t(room) : 1);

  alignas(32) float wet_l[kChunk];
  alignas(32) float wet_r[kChunk];
  alignas(32) float rep_l[kChunk];
  alignas(32) float rep_r[kChunk];

  for (int32_t base = 0; base < n; base += chunk) {
    const int32_t m = std::min(chunk, n - base);

    for (int32_t j = 0; j < m; ++j) {
      rng ^= rng << 13;
      rng ^= rng >> 17;
      rng ^= rng << 5;
      const float noise = float(rng) * kInvTwo32 * 2.0f - 1.0f;
      flutter = fc * flutter + fc1 * noise * fdepth;

      const int32_t pos = wp + j;
      float sum_l = 0.0f, sum_r = 0.0f;
      for (int h = 0; h < heads; ++h) {
        const float d = delay[h] + wdepth * std::sin(phase[h]) + flutter;
        int32_t whole = 1;
        float frac = 0.0f;
        if (!(d < 1.0f)) {
          whole = int32_t(d);
          frac = d - float(whole);
        }
        const int32_t i0 = (pos - whole - 1) & mask;
        const int32_t i1 = (i0 - 1) & mask;
        const float l = tl[i0] + frac * (tl[i1] - tl[i0]);
        const float r = tr[i0] + frac * (tr[i1] - tr[i0]);
        const float mono = (l + r) * 0.5f;
        sum_l += gain_l[h] * mono;
        sum_r += gain_r[h] * mono;
        phase[h] += wstep;
        if (phase[h] > kTwoPi) phase[h] -= kTwoPi;
      }
      wet_l[j] = sum_l;
      wet_r[j] = sum_r;
    }

    const float* s_l = wet_l;
    const float* s_r = wet_r;
    if (saturate) {
      std::memcpy(rep_l, wet_l, sizeof(float) * size_t(m));
      std::memcpy(rep_r, wet_r, sizeof(float) * size_t(m));
      tg::echo::tape_stage_block(&e->stage, rep_l, rep_r, m, drive);
      s_l = rep_l;
      s_r = rep_r;
    }

    for (int32_t j = 0; j < m; ++j) {
      const int32_t i = base + j;
      const float xl = tg::dsp::finite_or_zero(in_l[i]);
      const float xr = in_r ? tg::dsp::finite_or_zero(in_r[i]) : xl;

      tone_l = tc1 * (s_l[j] - k * pre_l) + tc * tone_l;
      tone_r = tc1 * (s_r[j] - k * pre_r) + tc * tone_r;
      pre_l = s_l[j];
      pre_r = s_r[j];

      tl[wp] = xl + feedback * tone_l;
      tr[wp] = xr + feedback * tone_r;
      wp = (wp + 1) & mask;

      out_l[i] = wet * wet_l[j] + dry * xl;
      if (out_r) out_r[i] = wet * wet_r[j] + dry * xr;
    }
  }

  e->rng_state = rng;
  e->flutter_lp = flutter;
  e->write_pos = wp;
  for (int h = 0; h < 3; ++h) e->wow_phase[h] = phase[h];
  e->tone_state[0] = tone_l;
  e->tone_state[1] = tone_r;
  e->pre_state[0] = pre_l;
  e->pre_state[1] = pre_r;
  return 0;
}

void tg_echo_destroy(tg_echo* e) {
  if (!e) return;
  std::free(e->tape_l);
  std::free(e->tape_r);
  std::free(e);
}

}  // extern "C"
