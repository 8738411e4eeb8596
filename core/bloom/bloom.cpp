// The Revez engine: settings and their derived coefficients, the oversampled shaping
// channel, and the chain (clean, single-band or three-band, then level compensation,
// DC blocker, makeup and mix).
#include "bloom/bloom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bloom/bloom_engine.h"
#include "bloom/voicing.h"
#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"

namespace tg::bloom {
namespace {

using adaa2_memory = tg::dsp::adaa2_memory_t<double>;
using tg::dsp::biquad_coeffs;
using tg::dsp::biquad_state;

constexpr tg_bloom_params kDefaults = {kTube, 0, 0.2f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f,
                                       250.0f, 3000.0f, 0.0f, 0.4f};

// A gain this close to 1 means the stage is left out altogether (Drive below about
// 0.0105, or a band drive of 0).
constexpr float kUnityGain = 1.001f;

// Positive saturation levels: 1/0.3 for Tube, 1 for Tape and Transformer.
constexpr float kTubeLevel = 3.3333333f;
// The level-compensation blend at presence -1 and +1, used beyond those ends.
constexpr float kTubeCompAtMinus1 = 2.3333333f;
constexpr float kOtherCompAtMinus1 = 1.1666665f;
constexpr float kTubeCompAtPlus1 = 1.1666665f;

constexpr float kTwoPi = 6.2831855f;  // 2 pi in single precision
constexpr float kSqrt2 = 1.4142135f;  // Butterworth: Q = 1/sqrt 2
constexpr float kMaxCrossFraction = 0.45f;
constexpr float kMinDcCoef = 0.99f;

// Frames handled per pass of the chain; bounds the scratch arrays on the stack.
constexpr int kChunk = 128;
constexpr float kMaxLevel = 1e30f;  // the processed path's input limit

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

void design_crossover(float theta, biquad_coeffs& lp, biquad_coeffs& hp) {
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float alpha = s / kSqrt2;
  const float a0 = 1.0f + alpha;
  lp.b0 = (1.0f - c) / 2.0f / a0;
  lp.b1 = (1.0f - c) / a0;
  lp.b2 = (1.0f - c) / 2.0f / a0;
  lp.a1 = -2.0f * c / a0;
  lp.a2 = (1.0f - alpha) / a0;
  hp.b0 = (1.0f + c) / 2.0f / a0;
  hp.b1 = -(1.0f + c) / a0;
  hp.b2 = (1.0f + c) / 2.0f / a0;
  hp.a1 = -2.0f * c / a0;
  hp.a2 = (1.0f - alpha) / a0;
}

// The per-oversampled-sample work of a channel: gain and bias, the main curve, and the
// presence curve blended in when it has weight.
template <class Main, class Pres, bool kPresence>
struct channel_shaper {
  adaa2_memory& main;
  adaa2_memory& pres;
  float g;
  float bias;
  float wm;
  float wp;
  float operator()(float u) const {
    const float s = std::fma(g, u, bias);
    float y = tg::dsp::adaa2_step(Main{}, main, s);
    if constexpr (kPresence) {
      const float yp = tg::dsp::adaa2_step(Pres{}, pres, s);
      y = std::fma(y, wm, yp * wp);
    }
    return y;
  }
  // m base-rate samples' worth: the driven inputs in time order (u0, u1 of each), their
  // antiderivatives four abreast, then the evaluator over them four abreast.
  void block(const float* u0, const float* u1, float* y0, float* y1, int m) const {
    constexpr int kMax = 2 * tg::dsp::kOsChunk;
    using stretch = tg::dsp::adaa2_stretch<kMax>;
    constexpr int kLead = tg::dsp::kAdaa2Lead;
    alignas(32) stretch st;
    alignas(32) float y[kMax];
    const int n = 2 * m;
    tg::dsp::adaa2_stretch_begin(Main{}, main, st, n);
    // Eight base-rate samples at a time: both phases driven (fused, as below), then
    // interleaved into time order.
    int i = 0;
    const __m256 gv = _mm256_set1_ps(g), bv = _mm256_set1_ps(bias);
    for (; i + 8 <= m; i += 8) {
      const __m256 a = _mm256_fmadd_ps(gv, _mm256_loadu_ps(u0 + i), bv);
      const __m256 b = _mm256_fmadd_ps(gv, _mm256_loadu_ps(u1 + i), bv);
      const __m256 lo = _mm256_unpacklo_ps(a, b);  // samples 0, 1 | 4, 5
      const __m256 hi = _mm256_unpackhi_ps(a, b);  // samples 2, 3 | 6, 7
      _mm256_storeu_ps(st.x + kLead + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_storeu_ps(st.x + kLead + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; i < m; ++i) {
      st.x[kLead + 2 * i] = std::fma(g, u0[i], bias);
      st.x[kLead + 2 * i + 1] = std::fma(g, u1[i], bias);
    }
    tg::dsp::adaa2_know_stretch(Main{}, st, n);
    const Main mc{};
    tg::dsp::adaa2_run_stretch(main, st, y, n, tg::dsp::adaa2_centroid(mc));
    if constexpr (kPresence) {
      alignas(32) float yp[kMax];
      // The same inputs, the presence curve's own memory in front.
      adaa2_know(Pres{}, pres.x2);
      adaa2_know(Pres{}, pres.x1);
      st.x[0] = pres.x2.x;
      st.x[1] = pres.x1.x;
      st.f1[0] = pres.x2.f1;
      st.f1[1] = pres.x1.f1;
      st.g[0] = pres.x2.g;
      st.g[1] = pres.x1.g;
      tg::dsp::adaa2_know_stretch(Pres{}, st, n);
      const Pres pc{};
      tg::dsp::adaa2_run_stretch(pres, st, yp, n, tg::dsp::adaa2_centroid(pc));
      const __m256 wmv = _mm256_set1_ps(wm), wpv = _mm256_set1_ps(wp);
      int j = 0;
      for (; j + 8 <= n; j += 8)
        _mm256_store_ps(y + j, _mm256_fmadd_ps(_mm256_load_ps(y + j), wmv,
                                               _mm256_mul_ps(_mm256_load_ps(yp + j), wpv)));
      for (; j < n; ++j) y[j] = std::fma(y[j], wm, yp[j] * wp);
    }
    // Back to one array per phase, eight base-rate samples at a time.
    i = 0;
    for (; i + 8 <= m; i += 8) {
      const __m256 a = _mm256_load_ps(y + 2 * i);      // samples 0..3, both phases
      const __m256 b = _mm256_load_ps(y + 2 * i + 8);  // samples 4..7
      // Lanes come out as samples 0, 1, 4, 5 | 2, 3, 6, 7; the 64-bit permute sorts them.
      const __m256 e = _mm256_shuffle_ps(a, b, 0x88), o = _mm256_shuffle_ps(a, b, 0xDD);
      _mm256_storeu_ps(y0 + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xD8)));
      _mm256_storeu_ps(y1 + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xD8)));
    }
    for (; i < m; ++i) {
      y0[i] = y[2 * i];
      y1[i] = y[2 * i + 1];
    }
  }
};

// Calls run with the shaper that fits the voicing and presence, compiled per curve pair.
// A memory whose cached antiderivatives belong to another curve drops them first.
template <class Run>
void with_shaper(os_channel& ch, int32_t voicing, const presence_triple& pt, float bias,
                 float g, Run&& run) {
  const bool presence = pt.presence_weight > 0.0f;
  if (ch.cached_voicing[0] != voicing) {
    tg::dsp::adaa2_forget(ch.shape_hist[0]);
    ch.cached_voicing[0] = voicing;
  }
  if (presence && ch.cached_voicing[1] != pt.presence_voicing) {
    tg::dsp::adaa2_forget(ch.shape_hist[1]);
    ch.cached_voicing[1] = pt.presence_voicing;
  }
  with_voicing(voicing, [&](auto main_curve) {
    using M = decltype(main_curve);
    adaa2_memory& m = ch.shape_hist[0];
    adaa2_memory& p = ch.shape_hist[1];
    const float wm = pt.main_weight;
    const float wp = pt.presence_weight;
    if (!presence) {
      run(channel_shaper<M, M, false>{m, p, g, bias, wm, wp});
    } else if (pt.presence_voicing == kTransformer) {
      run(channel_shaper<M, transformer_curve, true>{m, p, g, bias, wm, wp});
    } else {
      run(channel_shaper<M, tube_curve, true>{m, p, g, bias, wm, wp});
    }
  });
}

// The decimator keeps the first sample of each oversampled pair, which makes a channel's
// delay the whole kChannelDelay samples.
constexpr tg::dsp::os2x_keep kKeep = tg::dsp::os2x_keep::first;


// The four Linkwitz-Riley filters of both channels over n samples: the low crossover's
// low-pass and high-pass side by side for both channels (four lanes, on x), then the
// high crossover's pair on the low crossover's high-pass output. Each lane does what
// lr4 does for its filter and channel, in the same order.
struct xover_lanes {
  __m128 b0, b1, b2, a1, a2;
  __m128 x1[2], x2[2], y1[2], y2[2];  // per section

  // lanes: (filter f0, left), (f0, right), (f1, left), (f1, right)
  xover_lanes(const tg_bloom* e, int f0, int f1) {
    const biquad_coeffs& c0 = f0 == kLowLp ? e->low_lp : e->high_lp;
    const biquad_coeffs& c1 = f1 == kLowHp ? e->low_hp : e->high_hp;
    b0 = _mm_setr_ps(c0.b0, c0.b0, c1.b0, c1.b0);
    b1 = _mm_setr_ps(c0.b1, c0.b1, c1.b1, c1.b1);
    b2 = _mm_setr_ps(c0.b2, c0.b2, c1.b2, c1.b2);
    a1 = _mm_setr_ps(c0.a1, c0.a1, c1.a1, c1.a1);
    a2 = _mm_setr_ps(c0.a2, c0.a2, c1.a2, c1.a2);
    for (int sec = 0; sec < 2; ++sec) {
      const biquad_state& l0 = e->xover_state[f0][0][sec];
      const biquad_state& r0 = e->xover_state[f0][1][sec];
      const biquad_state& l1 = e->xover_state[f1][0][sec];
      const biquad_state& r1 = e->xover_state[f1][1][sec];
      x1[sec] = _mm_setr_ps(l0.x1, r0.x1, l1.x1, r1.x1);
      x2[sec] = _mm_setr_ps(l0.x2, r0.x2, l1.x2, r1.x2);
      y1[sec] = _mm_setr_ps(l0.y1, r0.y1, l1.y1, r1.y1);
      y2[sec] = _mm_setr_ps(l0.y2, r0.y2, l1.y2, r1.y2);
    }
  }
  void store(tg_bloom* e, int f0, int f1) const {
    for (int sec = 0; sec < 2; ++sec) {
      alignas(16) float v[4][4];
      _mm_store_ps(v[0], x1[sec]);
      _mm_store_ps(v[1], x2[sec]);
      _mm_store_ps(v[2], y1[sec]);
      _mm_store_ps(v[3], y2[sec]);
      biquad_state* lanes[4] = {&e->xover_state[f0][0][sec], &e->xover_state[f0][1][sec],
                                &e->xover_state[f1][0][sec], &e->xover_state[f1][1][sec]};
      for (int k = 0; k < 4; ++k) *lanes[k] = {v[0][k], v[1][k], v[2][k], v[3][k]};
    }
  }
  __m128 tick(__m128 x) {
    for (int sec = 0; sec < 2; ++sec) {
      const __m128 y = _mm_sub_ps(
          _mm_sub_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, x), _mm_mul_ps(b1, x1[sec])),
                                _mm_mul_ps(b2, x2[sec])),
                     _mm_mul_ps(a1, y1[sec])),
          _mm_mul_ps(a2, y2[sec]));
      x2[sec] = x1[sec];
      x1[sec] = x;
      y2[sec] = y1[sec];
      y1[sec] = y;
      x = y;
    }
    return x;
  }
};

void split_bands(tg_bloom* e, const float (*xp)[kChunk], float (*band)[3][kChunk], int n) {
  xover_lanes low(e, kLowLp, kLowHp);
  xover_lanes high(e, kHighLp, kHighHp);
  for (int i = 0; i < n; ++i) {
    const __m128 in = _mm_setr_ps(xp[0][i], xp[1][i], xp[0][i], xp[1][i]);
    const __m128 lo = low.tick(in);  // low L, low R, rest L, rest R
    const __m128 rest = _mm_movehl_ps(lo, lo);
    const __m128 hi = high.tick(rest);  // mid L, mid R, high L, high R
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, lo);
    _mm_store_ps(b, hi);
    band[0][0][i] = a[0];
    band[1][0][i] = a[1];
    band[0][1][i] = b[0];
    band[1][1][i] = b[1];
    band[0][2][i] = b[2];
    band[1][2][i] = b[3];
  }
  low.store(e, kLowLp, kLowHp);
  high.store(e, kHighLp, kHighHp);
}

}  // namespace

presence_triple presence_for(float p) {
  if (p < -1.0f) return {kTube, 0.5f, 0.5f};
  if (p < 0.0f) return {kTube, std::fabs(p) / 2.0f, 1.0f - std::fabs(p) / 2.0f};
  if (p > 1.0f) return {kTransformer, 0.5f, 0.5f};
  if (p > 0.0f) return {kTransformer, p / 2.0f, 1.0f - p / 2.0f};
  return {-1, 0.0f, 1.0f};  // no presence curve; its voicing is never looked at
}

float oversample_shape(os_channel& ch, const float* fir, int32_t voicing,
                       const presence_triple& pt, float bias_offset, float x, float g) {
  float y = 0.0f;
  with_shaper(ch, voicing, pt, bias_offset, g, [&](auto shaper) {
    y = tg::dsp::os2x_step<kKeep>(fir, ch.up_hist, ch.dec_hist, x, shaper);
  });
  return y;
}

void oversample_shape_block(os_channel& ch, const float* fir, int32_t voicing,
                            const presence_triple& pt, float bias_offset, const float* in,
                            float* out, int n, float g) {
  with_shaper(ch, voicing, pt, bias_offset, g, [&](auto shaper) {
    tg::dsp::os2x_block<kKeep>(fir, ch.up_hist, ch.dec_hist, in, out, n, shaper);
  });
}

void recompute_derived(tg_bloom* e) {
  tg_bloom_params& s = e->settings;
  s.voicing = std::clamp<int32_t>(s.voicing, 0, 2);
  s.mode = std::clamp<int32_t>(s.mode, 0, 1);

  const float d = clampf(s.drive, 0.0f, 1.0f);
  e->drive_gain = std::fma(9.0f * d, d, 1.0f);

  const float h = s.voicing == kTube ? kTubeLevel : 1.0f;
  const float p = s.presence;
  const float l = std::fabs(p) / 2.0f;
  float g;
  if (p < -1.0f) {
    g = s.voicing == kTube ? kTubeCompAtMinus1 : kOtherCompAtMinus1;
  } else if (p > 1.0f) {
    g = s.voicing == kTube ? kTubeCompAtPlus1 : 0.0f;
  } else if (p < 0.0f) {
    g = (1.0f - l) * h + kTubeLevel * l - 1.0f;
  } else if (p > 0.0f) {
    g = (1.0f - l) * h + l - 1.0f;
  } else {
    g = h - 1.0f;
  }
  e->level_comp = 1.0f / (1.0f + g * d);

  e->bias_offset = d * (0.2f * clampf(s.bias, -1.0f, 1.0f));

  float exponent;
  if (s.makeup_db < -24.0f) {
    exponent = -1.2f;
  } else if (s.makeup_db > 24.0f) {
    exponent = 1.2f;
  } else {
    exponent = 0.05f * s.makeup_db;
  }
  e->makeup_gain = std::pow(10.0f, exponent);

  const float m = clampf(s.mix, 0.0f, 1.0f);
  e->wet_gain = m;
  e->dry_gain = 1.0f - m;

  const float fs = float(e->sample_rate);
  e->dc_coef = std::max(kMinDcCoef, tg::dsp::dc_blocker_pole(fs));

  const float low_omega = clampf(s.low_cross, 80.0f, 500.0f) * kTwoPi;
  design_crossover(low_omega / fs, e->low_lp, e->low_hp);
  const float high = std::min(clampf(s.high_cross, 1500.0f, 6000.0f), kMaxCrossFraction * fs);
  design_crossover(kTwoPi * high / fs, e->high_lp, e->high_hp);

  const float band_drive[3] = {s.low_drive, s.mid_drive, s.high_drive};
  for (int k = 0; k < 3; ++k)
    e->band_gain[k] = std::fma(e->drive_gain - 1.0f, clampf(band_drive[k], 0.0f, 1.0f), 1.0f);
  // The oversampling filter does not depend on the settings; create designs it once.
}

}  // namespace tg::bloom

using namespace tg::bloom;

extern "C" {

tg_bloom* tg_bloom_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0) return nullptr;
  auto* e = static_cast<tg_bloom*>(std::calloc(1, sizeof(tg_bloom)));
  if (!e) return nullptr;
  e->sample_rate = sample_rate;
  e->max_frames = max_frames;
  e->settings = kDefaults;
  tg::dsp::design_kaiser_lowpass(e->fir);
  recompute_derived(e);
  return e;
}

int32_t tg_bloom_set(tg_bloom* e, const tg_bloom_params* p) {
  if (!e || !p) return -1;
  const float fields[] = {p->drive,     p->presence,   p->bias,      p->low_drive,
                          p->mid_drive, p->high_drive, p->low_cross, p->high_cross,
                          p->makeup_db, p->mix};
  for (float f : fields)
    if (tg::dsp::is_nonfinite(f)) return -1;
  e->settings = *p;
  recompute_derived(e);
  return 0;
}

void tg_bloom_destroy(tg_bloom* e) { std::free(e); }

int32_t tg_bloom_process(tg_bloom* e, const float* in_l, const float* in_r, float* out_l,
                         float* out_r, int32_t frames) {
  if (!e || !in_l || !out_l || frames < 0) return -1;
  tg::dsp::ftz_scope ftz;

  const presence_triple pt = presence_for(e->settings.presence);
  const int32_t voicing = e->settings.voicing;
  const bool clean = e->drive_gain <= kUnityGain;
  const bool three_band = e->settings.mode == 1;
  const float drive_gain = e->drive_gain;
  const float bias = e->bias_offset;
  const float level_comp = e->level_comp;
  const float dc_coef = e->dc_coef;
  const float makeup = e->makeup_gain;
  const float dry = e->dry_gain;
  const float wet = e->wet_gain;

  // x: sanitised input, xd: the same delayed to line up with the oversampled channels,
  // xp: what the processed path reads, w: processed signal, per channel; bands for
  // three-band mode.
  alignas(32) float x[2][kChunk];
  alignas(32) float xd[2][kChunk];
  alignas(32) float xp[2][kChunk];
  alignas(32) float w[2][kChunk];
  alignas(32) float band[2][3][kChunk];

  for (int64_t done = 0; done < frames; done += kChunk) {
    const int n = int(std::min<int64_t>(kChunk, frames - done));
    // Every input of the chunk is read before any of its outputs is written, so the
    // buffers may alias.
    for (int i = 0; i < n; ++i) {
      x[0][i] = tg::dsp::finite_or_zero(in_l[done + i]);
      x[1][i] = in_r ? tg::dsp::finite_or_zero(in_r[done + i]) : x[0][i];
    }
    // A finite sample near the float limit would overflow the crossovers, the drive or
    // the DC blocker to infinity, and their memories would then carry NaN for ever. The
    // processed path reads the input limited to +-1e30, which no real signal reaches.
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < n; ++i) xp[c][i] = std::clamp(x[c][i], -kMaxLevel, kMaxLevel);
      // Always running, so that a change of form never jumps in time.
      e->dry_delay[c].run(x[c], xd[c], n);
    }

    for (int c = 0; c < 2; ++c) {
      if (clean) {
        for (int i = 0; i < n; ++i) w[c][i] = std::clamp(xd[c][i], -kMaxLevel, kMaxLevel);
      } else if (!three_band) {
        oversample_shape_block(e->os[kSingleBand][c], e->fir, voicing, pt, bias, xp[c], w[c],
                               n, drive_gain);
        for (int i = 0; i < n; ++i) w[c][i] *= level_comp;
      } else {
        if (c == 0) split_bands(e, xp, band, n);
        for (int k = 0; k < 3; ++k) {
          const float g = e->band_gain[k];
          // A band passes unchanged but delayed like the shaped ones. Its delay line is
          // fed while the band is shaped too, so bypassing it never jumps in time.
          tg::bloom::path_delay& bd = e->band_delay[k][c];
          if (g <= kUnityGain) {
            bd.run(band[c][k], band[c][k], n);
            continue;
          }
          bd.feed(band[c][k], n);
          oversample_shape_block(e->os[kLowBand + k][c], e->fir, voicing, pt, bias,
                                 band[c][k], band[c][k], n, g);
        }
        for (int i = 0; i < n; ++i)
          w[c][i] = ((band[c][0][i] + band[c][1][i]) + band[c][2][i]) * level_comp;
      }
    }

    // The blockers' memories in locals: the outputs might alias the record's fields as
    // far as the compiler knows, which would send them through memory every sample.
    tg::dsp::dc_blocker_state dl = e->dc_state[0], dr = e->dc_state[1];
    for (int i = 0; i < n; ++i) {
      const float yl = tg::dsp::dc_blocker_tick<tg::dsp::dc_sum::fused>(dl, dc_coef, w[0][i]);
      const float yr = tg::dsp::dc_blocker_tick<tg::dsp::dc_sum::fused>(dr, dc_coef, w[1][i]);
      w[0][i] = xd[0][i] * dry + (yl * makeup) * wet;
      w[1][i] = xd[1][i] * dry + (yr * makeup) * wet;
    }
    e->dc_state[0] = dl;
    e->dc_state[1] = dr;
    std::copy(w[0], w[0] + n, out_l + done);
    if (out_r) std::copy(w[1], w[1] + n, out_r + done);
  }
  return 0;
}

}  // extern "C"
