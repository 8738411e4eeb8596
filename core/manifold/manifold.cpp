// Zodudazi's modal reverb: the ".mfld" reader, coefficient derivation from a preset
// and the settings, and the resonator bank's sample loop.
#include "manifold/manifold.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "manifold/manifold_internal.h"
#include "manifold/soft_limit8.h"

// Records a caller allocates: their layout is part of the interface.
static_assert(sizeof(tg_mfld_preset) == 5 * 4 + 32 + 4 * 4 * TG_MFLD_MAX_MODES);
static_assert(offsetof(tg_mfld_preset, name) == 20 && offsetof(tg_mfld_preset, eigen) == 52);
static_assert(sizeof(tg_manifold_params) == 9 * 4);
static_assert(offsetof(tg_manifold_params, drive_db) == 32);

namespace {

// ---------------------------------------------------------------------------------
// Preset reader

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kChunkHeaderSize = 8;
constexpr uint64_t kDomnSize = 52;
constexpr uint32_t kMaxDomainKind = 6;
constexpr long kMaxFileSize = 65536;

uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void read_floats(float* dst, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t bits = read_u32(p + 4 * i);
    std::memcpy(&dst[i], &bits, 4);
  }
}

bool valid_mode_count(uint32_t n) { return n == 32 || n == 64 || n == 96 || n == 128; }

enum seen_bit : unsigned { kSeenDomn = 1, kSeenEign = 2, kSeenBprj = 4, kSeenCprl = 8, kSeenCprr = 16 };
constexpr unsigned kSeenAll = 31;

// ---------------------------------------------------------------------------------
// Engine constants

constexpr int kPredelayCapacity = 4800;
constexpr float kTwoPiTimes100 = 628.31854f;  // 200π: mode 0 sits at 100 Hz × size
constexpr float kTwoPi = 6.2831855f;
constexpr float kMaxOmega = 2.984513f;  // 0.95π: no mode above 95 % of Nyquist
constexpr float kMaxRadius = 0.9999f;
constexpr float kMinDecay = 0.05f;
constexpr float kLimitKnee = 4.0f;
// Inputs beyond this (only absurd levels times drive) are held here, so that no
// product in the resonators can overflow into an infinity and then a NaN.
constexpr float kMaxExcitation = 1e30f;

const tg_manifold_params kDefaultSettings = {2.5f, 6000.0f, 0.3f, 1.0f, 0.0f,
                                             0.4f, 1.0f,    0.0f, 0.0f};

bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }

bool valid_settings(const tg_manifold_params& p) {
  return in_range(p.decay, 0.05f, 30.0f) && in_range(p.damp_hz, 200.0f, 20000.0f) &&
         in_range(p.damp_factor, 0.05f, 1.5f) && in_range(p.size, 0.25f, 4.0f) &&
         in_range(p.predelay_ms, 0.0f, 100.0f) && in_range(p.mix, 0.0f, 1.0f) &&
         in_range(p.width, 0.0f, 1.0f) && in_range(p.mod, 0.0f, 1.0f) &&
         in_range(p.drive_db, -24.0f, 24.0f);
}

// Values from a file feed the coefficients; a non-finite one would turn the whole
// bank into NaN, so it counts as 0, as a non-finite input sample does.
float clean(float v) { return tg::dsp::finite_or_zero(v); }

float sum_of_squares(const float* v, uint32_t n) {
  float s = 0.0f;
  for (uint32_t k = 0; k < n; ++k) s += clean(v[k]) * clean(v[k]);
  return s;
}

void compute_coeffs(tg_manifold* e) {
  const tg_mfld_preset* p = e->active_preset;
  if (!p) return;
  const uint32_t n = p->n_modes;
  const float sr = float(e->sample_rate);
  const tg_manifold_params& s = e->settings;

  const float sb = sum_of_squares(p->b_proj, n);
  const float sl = sum_of_squares(p->c_proj_l, n);
  const float srr = sum_of_squares(p->c_proj_r, n);
  const float root_n = std::sqrt(float(n));
  const float gb = sb > 1e-9f ? 1.0f / std::sqrt(sb) : 1.0f;
  const float gl = sl > 1e-9f ? 1.0f / (std::sqrt(sl) * root_n) : 1.0f;
  const float gr = srr > 1e-9f ? 1.0f / (std::sqrt(srr) * root_n) : 1.0f;

  const float e0 = clean(p->eigen[0]);
  const float h = (kTwoPiTimes100 / sr) * s.size / (e0 > 1e-6f ? e0 : 1e-6f);
  const float wd = kTwoPi * s.damp_hz / sr;
  const float df = s.damp_factor < 0.05f ? 0.05f : (s.damp_factor > 1.0f ? 1.0f : s.damp_factor);
  const float ed = 1.0f - df;

  for (uint32_t k = 0; k < n; ++k) {
    float w = h * clean(p->eigen[k]);
    if (!(w < kMaxOmega)) w = kMaxOmega;
    // A negative EIGN value from a file gives a negative frequency, which rings as its
    // magnitude; held at the same limit, so that cos never sees an infinity.
    if (w < -kMaxOmega) w = -kMaxOmega;
    const float x = w / wd;
    // Written so that a NaN (a negative EIGN value can give 0/0 here) takes the floor.
    float t = (1.0f - ed * x / (x + 1.0f)) * s.decay;
    if (!(t > kMinDecay)) t = kMinDecay;
    float r = std::exp(-1.0f / (2.0f * sr * t));
    if (r > kMaxRadius) r = kMaxRadius;
    e->a1[k] = 2.0f * r * std::cos(w);
    e->a2[k] = -r * r;
    e->b_in[k] = gb * clean(p->b_proj[k]);
    e->c_l[k] = gl * clean(p->c_proj_l[k]);
    e->c_r[k] = gr * clean(p->c_proj_r[k]);
  }
  for (uint32_t k = n; k < TG_MFLD_MAX_MODES; ++k) {
    e->a1[k] = e->a2[k] = e->b_in[k] = e->c_l[k] = e->c_r[k] = 0.0f;
  }
}

void update_predelay(tg_manifold* e) {
  const float t = 0.001f * e->settings.predelay_ms * float(e->sample_rate);
  int32_t len = int32_t(t);
  if (len < 1) len = 1;
  if (len > kPredelayCapacity - 1) len = kPredelayCapacity - 1;
  if (len != e->predelay_len) {
    e->predelay_pos = 0;
    e->predelay_len = len;
    std::memset(e->predelay_line, 0, sizeof e->predelay_line);
  }
}

// One classical fourth-order Runge–Kutta step of the Rössler system (a = b = 0.2,
// c = 5.7), over dt seconds.
void rossler_step(tg_manifold* e, double dt) {
  struct v3 {
    double x, y, z;
  };
  auto f = [](v3 s) { return v3{-s.y - s.z, s.x + 0.2 * s.y, 0.2 + s.z * (s.x - 5.7)}; };
  auto add = [](v3 s, double h, v3 d) { return v3{s.x + h * d.x, s.y + h * d.y, s.z + h * d.z}; };
  const v3 s{e->chaos_x, e->chaos_y, e->chaos_z};
  const v3 k1 = f(s);
  const v3 k2 = f(add(s, dt / 2, k1));
  const v3 k3 = f(add(s, dt / 2, k2));
  const v3 k4 = f(add(s, dt, k3));
  const double h = dt / 6;
  e->chaos_x = s.x + h * (k1.x + 2 * k2.x + 2 * k3.x + k4.x);
  e->chaos_y = s.y + h * (k1.y + 2 * k2.y + 2 * k3.y + k4.y);
  e->chaos_z = s.z + h * (k1.z + 2 * k2.z + 2 * k3.z + k4.z);
  // Steps of a second or more (huge blocks at low rates) can throw RK4 off the
  // attractor; start it again rather than let an infinity reach the wet gain.
  if (!std::isfinite(e->chaos_x) || !std::isfinite(e->chaos_y) || !std::isfinite(e->chaos_z)) {
    e->chaos_x = 0.1;
    e->chaos_y = 0.0;
    e->chaos_z = 0.0;
  }
}

float hsum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The input stage, eight frames a vector: the cleaned copies of the input (a sample
// with all exponent bits set becomes 0) and the mono, driven, bounded excitation.
__m256 cleaned8(const float* in) {
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  const __m256 x = _mm256_loadu_ps(in);
  const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x), exponent);
  const __m256i bad = _mm256_cmpeq_epi32(bits, exponent);
  return _mm256_andnot_ps(_mm256_castsi256_ps(bad), x);
}

float bounded(float x) {
  x = x > kMaxExcitation ? kMaxExcitation : x;
  return x < -kMaxExcitation ? -kMaxExcitation : x;
}

__m256 bounded8(__m256 x) {
  x = _mm256_min_ps(x, _mm256_set1_ps(kMaxExcitation));
  return _mm256_max_ps(x, _mm256_set1_ps(-kMaxExcitation));
}

void run_input(tg_manifold* e, const float* in_l, const float* in_r, int32_t frames, float g) {
  float* __restrict cl = e->clean_l;
  float* __restrict cr = e->clean_r;
  float* __restrict exc = e->excitation;
  const __m256 gv = _mm256_set1_ps(g);
  const __m256 half = _mm256_set1_ps(0.5f);
  int32_t i = 0;
  if (in_r) {
    for (; i + 8 <= frames; i += 8) {
      const __m256 l = cleaned8(in_l + i), r = cleaned8(in_r + i);
      _mm256_store_ps(cl + i, l);
      _mm256_store_ps(cr + i, r);
      const __m256 mono = _mm256_mul_ps(_mm256_add_ps(l, r), half);
      _mm256_store_ps(exc + i, bounded8(_mm256_mul_ps(mono, gv)));
    }
    for (; i < frames; ++i) {
      cl[i] = tg::dsp::finite_or_zero(in_l[i]);
      cr[i] = tg::dsp::finite_or_zero(in_r[i]);
      exc[i] = bounded((cl[i] + cr[i]) * 0.5f * g);
    }
  } else {
    for (; i + 8 <= frames; i += 8) {
      const __m256 l = cleaned8(in_l + i);
      _mm256_store_ps(cl + i, l);
      _mm256_store_ps(exc + i, bounded8(_mm256_mul_ps(l, gv)));
    }
    for (; i < frames; ++i) {
      cl[i] = tg::dsp::finite_or_zero(in_l[i]);
      exc[i] = bounded(cl[i] * g);
    }
  }
}

// Predelay: the driven input in the excitation buffer trades places with the line, in
// runs that end where the ring wraps.
void run_predelay_runs(tg_manifold* e, int32_t frames) {
  const int32_t len = e->predelay_len;
  float* __restrict exc = e->excitation;
  float* __restrict line = e->predelay_line;
  int32_t pos = e->predelay_pos;
  for (int32_t i = 0; i < frames;) {
    const int32_t n = std::min(frames - i, len - pos);
    int32_t j = 0;
    for (; j + 8 <= n; j += 8) {
      const __m256 t = _mm256_loadu_ps(line + pos + j);
      _mm256_storeu_ps(line + pos + j, _mm256_loadu_ps(exc + i + j));
      _mm256_storeu_ps(exc + i + j, t);
    }
    for (; j < n; ++j) {
      const float t = line[pos + j];
      line[pos + j] = exc[i + j];
      exc[i + j] = t;
    }
    i += n;
    pos += n;
    if (pos == len) pos = 0;
  }
  e->predelay_pos = pos;
}

// A line no longer than the block (the default of 0 ms is one sample) would make runs
// of a few frames; then the whole line comes out first, the input follows it, and the
// block's last len inputs go into the ring where frame by frame writing leaves them.
void run_predelay(tg_manifold* e, int32_t frames) {
  const int32_t len = e->predelay_len;
  if (len <= 0) return;  // no line: the modes hear the driven input directly
  if (len > frames) {
    run_predelay_runs(e, frames);
    return;
  }
  float* __restrict exc = e->excitation;
  float* __restrict line = e->predelay_line;
  float* __restrict tail = e->wet_l;  // free until the bank's sums are read
  const size_t n = size_t(len);
  const size_t pos = size_t(e->predelay_pos);
  std::memcpy(tail, exc + (frames - len), n * sizeof(float));
  std::memmove(exc + len, exc, size_t(frames - len) * sizeof(float));
  std::memcpy(exc, line + pos, (n - pos) * sizeof(float));
  std::memcpy(exc + (n - pos), line, pos * sizeof(float));
  const size_t next = (pos + size_t(frames)) % n;
  std::memcpy(line + next, tail, (n - next) * sizeof(float));
  std::memcpy(line, tail + (n - next), next * sizeof(float));
  e->predelay_pos = int32_t(next);
}

// The resonator bank runs passes of whole vectors of modes (every mode count is a
// multiple of 32) through the block, each pass with its modes' state in registers; see
// bank_form.inc for the pass and the order of the output sums.

// The coefficients of one pass, read from L1 as memory operands, so that the vector
// registers hold the state, the excitation, the knee, the sign mask and the sums.
struct bank_coeffs {
  const float* a1;
  const float* a2;
  const float* b;
  const float* c_l;
  const float* c_r;
};

// Where a pass's sums go: the eight-lane sums the output reads, and for a pass that is
// not the last the upper eight of the sixteen lanes.
struct bank_sums {
  float* lo_l;
  float* lo_r;
  float* hi_l;
  float* hi_r;
};

namespace bank8 {
using ops = tg::manifold::ops8;
using tg::manifold::form8::soft_limit;
#define TG_MFLD_FORM
#include "manifold/bank_form.inc"
#undef TG_MFLD_FORM
}  // namespace bank8

namespace bank16 {
using ops = tg::manifold::ops16;
using tg::manifold::form16::soft_limit;
#define TG_MFLD_FORM TG_AVX512_TARGET
#include "manifold/bank_form.inc"
#undef TG_MFLD_FORM
}  // namespace bank16

// Eight modes a vector: passes of four vectors, as many as sixteen registers hold with
// their state, the excitation and the sums.
void run_modes8(tg_manifold* e, int32_t frames) {
  const int n = int(e->active_preset->n_modes);
  if (n == 32) {
    bank8::run_pass<4, true, true>(e, 0, frames);
    return;
  }
  bank8::run_pass<4, true, false>(e, 0, frames);
  for (int m0 = 32; m0 + 32 < n; m0 += 32) bank8::run_pass<4, false, false>(e, m0, frames);
  bank8::run_pass<4, false, true>(e, n - 32, frames);
}

// Sixteen modes a vector: thirty-two registers hold every mode's state at once, so
// one pass runs them all, and the sums go out once per frame.
TG_AVX512_TARGET void run_modes16(tg_manifold* e, int32_t frames) {
  switch (e->active_preset->n_modes) {
    case 32: bank16::run_pass<2, true, true>(e, 0, frames); break;
    case 64: bank16::run_pass<4, true, true>(e, 0, frames); break;
    case 96: bank16::run_pass<6, true, true>(e, 0, frames); break;
    default: bank16::run_pass<8, true, true>(e, 0, frames); break;
  }
}

void run_modes(tg_manifold* e, int32_t frames) {
  if (e->simd == tg::dsp::simd_level::avx512) {
    run_modes16(e, frames);
  } else {
    run_modes8(e, frames);
  }
}

// The lane sums of eight frames at once, each added up as hsum does it:
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
__m256 hsum8(const float* acc) {
  auto row = [acc](int f) { return _mm256_load_ps(acc + 8 * f); };
  auto halves = [&](int f, int g) {  // frame f in the low half, frame g in the high one
    const __m256 a = row(f), b = row(g);
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
  };
  const __m256 p04 = halves(0, 4), p15 = halves(1, 5), p26 = halves(2, 6), p37 = halves(3, 7);
  auto pairs = [](__m256 a, __m256 b) {  // (s0 + s2, s1 + s3) of each of four frames
    return _mm256_add_ps(_mm256_shuffle_ps(a, b, 0x44), _mm256_shuffle_ps(a, b, 0xee));
  };
  const __m256 q0 = pairs(p04, p15), q1 = pairs(p26, p37);
  return _mm256_add_ps(_mm256_shuffle_ps(q0, q1, 0x88), _mm256_shuffle_ps(q0, q1, 0xdd));
}

// Width and wet gain from the per-lane sums, eight frames a vector, then the DC
// blockers and the mix. The blockers run one frame after another, a chain of dependent
// steps; each group of eight frames is blocked while the next group's width is worked
// out, so that the two overlap.
void run_output(tg_manifold* e, bool stereo_in, float* out_l, float* out_r, int32_t frames,
                float m) {
  const float width = e->settings.width;
  float* __restrict wl = e->wet_l;
  float* __restrict wr = e->wet_r;
  const float* __restrict cl = e->clean_l;
  const float* __restrict cr = stereo_in ? e->clean_r : e->clean_l;
  const float pole = e->dc_coeff;
  tg::dsp::dc_blocker_state dc_l = e->dc[0], dc_r = e->dc[1];
  auto block_dc = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      wl[i] = tg::dsp::dc_blocker_tick(dc_l, pole, wl[i]);
      wr[i] = tg::dsp::dc_blocker_tick(dc_r, pole, wr[i]);
    }
  };
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 wv = _mm256_set1_ps(width);
  const __m256 gv = _mm256_set1_ps(m);
  int32_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    const __m256 lw = hsum8(e->acc_l + 8 * i);
    const __m256 rw = hsum8(e->acc_r + 8 * i);
    const __m256 mid = _mm256_mul_ps(_mm256_add_ps(lw, rw), half);
    const __m256 side = _mm256_mul_ps(_mm256_sub_ps(lw, rw), half);
    _mm256_storeu_ps(wl + i, _mm256_mul_ps(_mm256_add_ps(mid, _mm256_mul_ps(wv, side)), gv));
    _mm256_storeu_ps(wr + i, _mm256_mul_ps(_mm256_sub_ps(mid, _mm256_mul_ps(wv, side)), gv));
    if (i >= 8) block_dc(i - 8, i);
  }
  for (int32_t j = i; j < frames; ++j) {
    const float lw = hsum(_mm256_load_ps(e->acc_l + 8 * j));
    const float rw = hsum(_mm256_load_ps(e->acc_r + 8 * j));
    const float mid = (lw + rw) * 0.5f;
    const float side = (lw - rw) * 0.5f;
    wl[j] = (mid + width * side) * m;
    wr[j] = (mid - width * side) * m;
  }
  block_dc(i >= 8 ? i - 8 : 0, frames);
  e->dc[0] = dc_l;
  e->dc[1] = dc_r;

  const float mix = e->settings.mix;
  const float dry = 1.0f - mix;
  const __m256 mv = _mm256_set1_ps(mix), dv = _mm256_set1_ps(dry);
  auto blend = [&](const float* w, const float* x) {
    return _mm256_add_ps(_mm256_mul_ps(mv, _mm256_load_ps(w)),
                         _mm256_mul_ps(dv, _mm256_load_ps(x)));
  };
  i = 0;
  if (out_r) {
    for (; i + 8 <= frames; i += 8) {
      _mm256_storeu_ps(out_l + i, blend(wl + i, cl + i));
      _mm256_storeu_ps(out_r + i, blend(wr + i, cr + i));
    }
    for (; i < frames; ++i) {
      out_l[i] = mix * wl[i] + dry * cl[i];
      out_r[i] = mix * wr[i] + dry * cr[i];
    }
  } else {
    const float half_mix = mix * 0.5f;
    const __m256 hv = _mm256_set1_ps(half_mix);
    for (; i + 8 <= frames; i += 8) {
      const __m256 w = _mm256_add_ps(_mm256_load_ps(wl + i), _mm256_load_ps(wr + i));
      const __m256 d = _mm256_mul_ps(dv, _mm256_load_ps(cl + i));
      _mm256_storeu_ps(out_l + i, _mm256_add_ps(_mm256_mul_ps(hv, w), d));
    }
    for (; i < frames; ++i) out_l[i] = half_mix * (wl[i] + wr[i]) + dry * cl[i];
  }
}

int32_t process(tg_manifold* e, const float* in_l, const float* in_r, float* out_l, float* out_r,
                int32_t frames) {
  tg::dsp::ftz_scope ftz;

  rossler_step(e, double(frames) / double(e->sample_rate));
  float lfo = float(e->chaos_x / 12.0);
  if (lfo > 1.0f) lfo = 1.0f;
  if (lfo < -1.0f) lfo = -1.0f;
  float m = 1.0f + 0.1f * e->settings.mod * lfo;
  if (m > 1.5f) m = 1.5f;
  if (m < 0.5f) m = 0.5f;
  const float g = std::pow(10.0f, e->settings.drive_db / 20.0f);

  // Everything below reads the input only through the cleaned copies, so an output
  // may be its channel's input buffer.
  run_input(e, in_l, in_r, frames, g);
  run_predelay(e, frames);
  run_modes(e, frames);
  run_output(e, in_r != nullptr, out_l, out_r, frames, m);
  return 0;
}

bool process_args_ok(const tg_manifold* e, const float* in_l, const float* out_l, int32_t frames) {
  return e && e->active_preset && in_l && out_l && frames >= 1 && frames <= e->max_frames;
}

void activate_preset(tg_manifold* e, const tg_mfld_preset& staged) {
  e->preset = staged;
  e->active_preset = &e->preset;
  std::memcpy(e->name_text, e->preset.name, sizeof e->preset.name);
  e->name_text[sizeof e->preset.name] = '\0';
  std::memset(e->y1, 0, sizeof e->y1);
  std::memset(e->y2, 0, sizeof e->y2);
  compute_coeffs(e);
}

// Zero-filled and aligned for whole vectors.
float* alloc_floats(size_t n) {
  const size_t bytes = (n * sizeof(float) + 31) / 32 * 32;
  void* p = std::aligned_alloc(32, bytes);
  if (p) std::memset(p, 0, bytes);
  return static_cast<float*>(p);
}

}  // namespace

TG_EXTERN_C_BEGIN

int32_t tg_mfld_preset_parse(tg_mfld_preset* preset, const void* data, uint64_t size) {
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (!d || size < kHeaderSize || !preset) return -1;
  if (std::memcmp(d, "MFLD", 4) != 0 || d[4] != 1) return -1;

  std::memset(preset, 0, sizeof *preset);
  const uint32_t count = read_u32(d + 8);
  if (count == 0 || size < kHeaderSize + kChunkHeaderSize) return -1;

  unsigned seen = 0;
  uint64_t at = kHeaderSize;  // a chunk header; at + 8 <= size holds on every pass
  for (uint32_t c = 0; c < count; ++c) {
    const uint8_t* tag = d + at;
    const uint64_t len = read_u32(d + at + 4);
    const uint64_t start = at + kChunkHeaderSize;
    const uint64_t end = start + len;
    if (end > size) return -1;
    const uint8_t* payload = d + start;

    float* array = nullptr;
    unsigned bit = 0;
    if (std::memcmp(tag, "DOMN", 4) == 0) {
      if (len < kDomnSize) return -1;
      preset->domain_kind = read_u32(payload);
      preset->n_modes = read_u32(payload + 4);
      for (int w = 0; w < 3; ++w) preset->domain_words[w] = read_u32(payload + 8 + 4 * w);
      std::memcpy(preset->name, payload + 20, sizeof preset->name);
      if (preset->domain_kind > kMaxDomainKind || !valid_mode_count(preset->n_modes)) return -1;
      seen |= kSeenDomn;
    } else if (std::memcmp(tag, "EIGN", 4) == 0) {
      array = preset->eigen, bit = kSeenEign;
    } else if (std::memcmp(tag, "BPRJ", 4) == 0) {
      array = preset->b_proj, bit = kSeenBprj;
    } else if (std::memcmp(tag, "CPRL", 4) == 0) {
      array = preset->c_proj_l, bit = kSeenCprl;
    } else if (std::memcmp(tag, "CPRR", 4) == 0) {
      array = preset->c_proj_r, bit = kSeenCprr;
    }
    if (array) {
      if (!(seen & kSeenDomn) || len != 4ull * preset->n_modes) return -1;
      read_floats(array, payload, preset->n_modes);
      seen |= bit;
    }

    if (c + 1 == count) break;
    if (size - end < kChunkHeaderSize) return -1;
    at = end;
  }
  if (seen != kSeenAll) return -1;

  // A later DOMN may lower the mode count below what earlier arrays filled; the
  // record promises zeros past n_modes, so clear whatever lies there.
  const uint32_t n = preset->n_modes;
  for (float* a : {preset->eigen, preset->b_proj, preset->c_proj_l, preset->c_proj_r}) {
    std::memset(a + n, 0, sizeof(float) * (TG_MFLD_MAX_MODES - n));
  }
  return 0;
}

int32_t tg_mfld_preset_load_file(tg_mfld_preset* preset, const char* path) {
  if (!preset || !path) return -1;
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  long len = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) len = std::ftell(f);
  if (len <= 0 || len > kMaxFileSize || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return -1;
  }
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(size_t(len)));
  if (!buf) {
    std::fclose(f);
    return -1;
  }
  const size_t got = std::fread(buf, 1, size_t(len), f);
  std::fclose(f);
  const int32_t r = got == size_t(len) ? tg_mfld_preset_parse(preset, buf, uint64_t(len)) : -1;
  std::free(buf);
  return r;
}

tg_manifold* tg_manifold_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0 || max_frames % 8 != 0) return nullptr;
  // The record holds aligned vectors; round its size up for aligned_alloc.
  const size_t bytes = (sizeof(tg_manifold) + 63) / 64 * 64;
  auto* e = static_cast<tg_manifold*>(std::aligned_alloc(64, bytes));
  if (!e) return nullptr;
  std::memset(static_cast<void*>(e), 0, bytes);
  e->wet_l = alloc_floats(size_t(max_frames));
  e->wet_r = alloc_floats(size_t(max_frames));
  e->clean_l = alloc_floats(size_t(max_frames));
  e->clean_r = alloc_floats(size_t(max_frames));
  e->excitation = alloc_floats(size_t(max_frames));
  e->acc_l = alloc_floats(8 * size_t(max_frames));
  e->acc_r = alloc_floats(8 * size_t(max_frames));
  e->acc_hi_l = alloc_floats(8 * size_t(max_frames));
  e->acc_hi_r = alloc_floats(8 * size_t(max_frames));
  if (!e->wet_l || !e->wet_r || !e->clean_l || !e->clean_r || !e->excitation || !e->acc_l ||
      !e->acc_r || !e->acc_hi_l || !e->acc_hi_r) {
    tg_manifold_destroy(e);
    return nullptr;
  }
  e->sample_rate = sample_rate;
  e->max_frames = max_frames;
  e->settings = kDefaultSettings;
  e->chaos_x = 0.1;
  e->predelay_pos = 0;
  const int32_t len = int32_t(float(sample_rate) * 0.03f);
  e->predelay_len = len < kPredelayCapacity ? len : kPredelayCapacity;
  e->dc_coeff = tg::dsp::dc_blocker_pole(float(sample_rate));
  e->simd = tg::dsp::best_simd_level();
  return e;
}

int32_t tg_manifold_set(tg_manifold* engine, const tg_manifold_params* params) {
  if (!engine || !params || !valid_settings(*params)) return -1;
  engine->settings = *params;
  update_predelay(engine);
  compute_coeffs(engine);
  return 0;
}

int32_t tg_manifold_load_preset(tg_manifold* engine, const char* path) {
  if (!engine || !path) return -1;
  tg_mfld_preset staged;
  if (tg_mfld_preset_load_file(&staged, path) != 0) return -1;
  activate_preset(engine, staged);
  return 0;
}

int32_t tg_manifold_load_preset_buf(tg_manifold* engine, const void* data, uint64_t size) {
  if (!engine || !data) return -1;
  tg_mfld_preset staged;
  if (tg_mfld_preset_parse(&staged, data, size) != 0) return -1;
  activate_preset(engine, staged);
  return 0;
}

int32_t tg_manifold_process(tg_manifold* engine, const float* in_l, const float* in_r,
                            float* out_l, float* out_r, int32_t frames) {
  if (!process_args_ok(engine, in_l, out_l, frames) || frames % 8 != 0) return -1;
  return process(engine, in_l, in_r, out_l, out_r, frames);
}

int32_t tg_manifold_process_frames(tg_manifold* engine, const float* in_l, const float* in_r,
                                   float* out_l, float* out_r, int32_t frames) {
  if (!process_args_ok(engine, in_l, out_l, frames)) return -1;
  return process(engine, in_l, in_r, out_l, out_r, frames);
}

const char* tg_manifold_preset_name(const tg_manifold* engine) {
  return engine && engine->active_preset ? engine->name_text : "";
}

uint32_t tg_manifold_n_modes(const tg_manifold* engine) {
  return engine && engine->active_preset ? engine->active_preset->n_modes : 0;
}

void tg_manifold_destroy(tg_manifold* engine) {
  if (!engine) return;
  std::free(engine->wet_l);
  std::free(engine->wet_r);
  std::free(engine->clean_l);
  std::free(engine->clean_r);
  std::free(engine->excitation);
  std::free(engine->acc_l);
  std::free(engine->acc_r);
  std::free(engine->acc_hi_l);
  std::free(engine->acc_hi_r);
  std::free(engine);
}

TG_EXTERN_C_END
