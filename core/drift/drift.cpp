// Voraz engine: creation, settings and the per-sample loop.
#include "drift/drift.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "drift/drift_engine.h"
#include "dsp/fast_tanh.h"
#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "dsp/simd_level.h"
#include "dsp/vec_ops.h"

namespace tg::drift {

const int32_t DRIFT_PRIMES[kLines][2] = {
    {211, 223},   {233, 241},   {251, 263},   {277, 293},   {307, 317},   {331, 347},
    {367, 383},   {401, 419},   {443, 463},   {487, 509},   {541, 569},   {599, 631},
    {661, 691},   {727, 761},   {797, 839},   {881, 929},   {977, 1031},  {1087, 1151},
    {1217, 1289}, {1361, 1439}, {1523, 1607}, {1697, 1789}, {1889, 1993}, {2099, 2213},
    {2333, 2459}, {2593, 2731}, {2879, 3037}, {3203, 3373}, {3559, 3739}, {3931, 4133},
    {4349, 4567}, {4799, 4987},
};

namespace {

float hann_lut[kHannSize];
std::once_flag hann_once;

// sin(j·π/2048)², with π and 1/2048 in single precision.
void fill_hann() {
  for (int j = 0; j < kHannSize; ++j) {
    const float s = std::sin((float(j) * 3.1415927f) * 0.00048828125f);
    hann_lut[j] = s * s;
  }
}

constexpr float kPhi = 0.618034f;        // golden-ratio constant
constexpr float kTwoPi = 6.2831855f;     // 2π in single precision
constexpr float kSqrt2 = 1.4142135f;
constexpr float kCornerLimit = 0.45f;    // highest corner, as a share of the rate
constexpr float kLowCorner = 200.0f;     // Hz
constexpr float kMidCorner = 1000.0f;
constexpr float kHighCorner = 4000.0f;

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ω0 = 2π·f0 / fs with f0 limited to 0.45·fs, so that no corner reaches Nyquist at
// low rates; below the limit this is exactly 2π·f0 / fs.
float corner_omega(float f0, float fs) {
  const float f = std::min(f0, kCornerLimit * fs);
  return (kTwoPi * f) / fs;
}

void normalise(dsp::biquad_coeffs& c, float b0, float b1, float b2, float a0, float a1,
               float a2) {
  c.b0 = b0 / a0;
  c.b1 = b1 / a0;
  c.b2 = b2 / a0;
  c.a1 = a1 / a0;
  c.a2 = a2 / a0;
}

// Cookbook low shelf, slope 1.
void design_low_shelf(dsp::biquad_coeffs& c, float gain_db, float w0) {
  const float A = std::pow(10.0f, gain_db / 40.0f);
  const float cs = std::cos(w0), sn = std::sin(w0);
  const float alpha = sn / 2.0f * kSqrt2;
  const float k = 2.0f * std::sqrt(A) * alpha;
  normalise(c, A * ((A + 1.0f) - (A - 1.0f) * cs + k), 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cs),
            A * ((A + 1.0f) - (A - 1.0f) * cs - k), (A + 1.0f) + (A - 1.0f) * cs + k,
            -2.0f * ((A - 1.0f) + (A + 1.0f) * cs), (A + 1.0f) + (A - 1.0f) * cs - k);
}

// Cookbook peaking filter, Q 0.7.
void design_peaking(dsp::biquad_coeffs& c, float gain_db, float w0) {
  const float A = std::pow(10.0f, gain_db / 40.0f);
  const float cs = std::cos(w0), sn = std::sin(w0);
  const float alpha = sn / 1.4f;
  normalise(c, 1.0f + alpha * A, -2.0f * cs, 1.0f - alpha * A, 1.0f + alpha / A, -2.0f * cs,
            1.0f - alpha / A);
}

// Cookbook high shelf, slope 1.
void design_high_shelf(dsp::biquad_coeffs& c, float gain_db, float w0) {
  const float A = std::pow(10.0f, gain_db / 40.0f);
  const float cs = std::cos(w0), sn = std::sin(w0);
  const float alpha = sn / 2.0f * kSqrt2;
  const float k = 2.0f * std::sqrt(A) * alpha;
  normalise(c, A * ((A + 1.0f) + (A - 1.0f) * cs + k), -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cs),
            A * ((A + 1.0f) + (A - 1.0f) * cs - k), (A + 1.0f) - (A - 1.0f) * cs + k,
            2.0f * ((A - 1.0f) - (A + 1.0f) * cs), (A + 1.0f) - (A - 1.0f) * cs - k);
}

bool all_finite(const tg_drift_params& p) {
  const float f[] = {p.size,       p.decay,     p.shimmer,    p.modulation,
                     p.mod_rate,   p.low_eq_db, p.mid_eq_db,  p.high_eq_db,
                     p.diffusion,  p.width,     p.mix};
  for (float v : f) {
    if (dsp::is_nonfinite(v)) return false;
  }
  return true;
}

void derive(tg_drift& e) {
  const tg_drift_params& p = e.settings;
  const float fs = float(e.sample_rate);

  const float s = clampf(p.size, 0.3f, 1.0f);
  e.decay_gain = p.decay < 0.0f ? 0.0f : (p.decay > 1.0f ? 0.995f : p.decay * 0.995f);
  e.wet = clampf(p.mix, 0.0f, 1.0f);
  e.dry = 1.0f - e.wet;
  e.width = clampf(p.width, 0.0f, 1.0f);
  e.shimmer_amount = clampf(p.shimmer, 0.0f, 1.0f);
  const int32_t semis = std::clamp(p.shimmer_semis, int32_t{1}, int32_t{36});
  e.pitch_ratio = std::pow(2.0f, float(semis) / 12.0f);

  const float low = clampf(p.low_eq_db, -24.0f, 12.0f);
  const float mid = clampf(p.mid_eq_db, -12.0f, 12.0f);
  const float high = clampf(p.high_eq_db, -24.0f, 12.0f);
  design_low_shelf(e.eq_l[0].c, low, corner_omega(kLowCorner, fs));
  design_peaking(e.eq_l[1].c, mid, corner_omega(kMidCorner, fs));
  design_high_shelf(e.eq_l[2].c, high, corner_omega(kHighCorner, fs));
  for (int b = 0; b < 3; ++b) e.eq_r[b].c = e.eq_l[b].c;

  const float depth = clampf(p.modulation, 0.0f, 1.0f);
  const float r = p.mod_rate < 0.05f ? 0.25f : (p.mod_rate > 1.0f ? 5.0f : p.mod_rate / 0.2f);
  for (int i = 0; i < kLines; ++i) {
    // 0.07 Hz to 0.43 Hz in a geometric progression at the reference rate.
    const float w = std::pow(6.142857f, float(i) / 31.0f) * 0.07f * r * kTwoPi / fs;
    const float wr = 1.07f * w;
    drift_lines& L = e.lines_l;
    drift_lines& R = e.lines_r;
    L.length[i] = std::max(int32_t(float(L.prime[i]) * s), int32_t{1});
    R.length[i] = std::max(int32_t(float(R.prime[i]) * s), int32_t{1});
    L.length_f[i] = float(L.length[i]);
    R.length_f[i] = float(R.length[i]);
    L.lfo_step_cos[i] = std::cos(w);
    L.lfo_step_sin[i] = std::sin(w);
    R.lfo_step_cos[i] = std::cos(wr);
    R.lfo_step_sin[i] = std::sin(wr);
    L.mod_depth[i] = float(L.length[i]) * 0.1f * depth;
    R.mod_depth[i] = float(R.length[i]) * 0.1f * depth;
  }
  e.swing_inside = swing_inside(e.lines_l) && swing_inside(e.lines_r);
}

// Capacity of a line: its prime plus 15 per cent plus a little, which covers the
// longest length (Size 1) with the full ±10 per cent swing.
int32_t line_capacity(int32_t prime) { return int32_t(float(prime) * 1.15f) + 8; }

void init_lines(drift_lines& L, int side, float* pool, int32_t& used) {
  for (int i = 0; i < kLines; ++i) {
    const int32_t p = DRIFT_PRIMES[i][side];
    L.prime[i] = L.length[i] = p;
    L.capacity[i] = line_capacity(p);
    L.top_f[i] = float(L.capacity[i] - 2);
    L.offset[i] = used;
    L.buffer[i] = pool + used;
    used += L.capacity[i];
    L.write_pos[i] = 0;
    L.mod_depth[i] = 0.0f;
    L.lfo_step_cos[i] = 1.0f;
    L.lfo_step_sin[i] = 0.0f;
    L.gain[i] = 0.55f + 0.1f * std::sin(float(i + side) * kPhi);
    const float x = float(i + 16 * side) * kPhi;
    const float theta = kTwoPi * (x - std::floor(x));
    L.lfo_cos[i] = std::cos(theta);
    L.lfo_sin[i] = std::sin(theta);
  }
  float through = 1.0f;
  for (int i = 0; i < kLines; ++i) {
    L.pass_gain[i] = 1.0f - L.gain[i] * L.gain[i];
    L.through[i] = through;
    through = -L.gain[i] * through;
  }
  L.through_all = through;
  L.renorm_count = 0;
}

// The chunk a chain's rotation and reads work on: which frame of it (if any) passes the
// renormalisation count, and how many frames it has. Every line of a chain advances on
// every sample, so one count serves all 32.
struct chunk_plan {
  int renorm_at;
  int m;
};

chunk_plan plan_chunk(drift_lines& L, int m) {
  // The count passes kRenormPeriod - 1 on the frame renorm_at.
  const int renorm_at = kRenormPeriod - 1 - L.renorm_count;
  L.renorm_count = renorm_at < m ? m - 1 - renorm_at : L.renorm_count + m;
  return {renorm_at, m};
}


// The two channels' feedback paths as the lanes 0 (left) and 1 (right) of vectors, held
// in locals for the length of a call so that the stores into the line buffers and the
// outputs cannot send them back through memory. Each lane performs its channel's own
// operations in their order, so the lanes round exactly as the channels would alone.
inline __m128 pair(float l, float r) { return _mm_unpacklo_ps(_mm_set_ss(l), _mm_set_ss(r)); }
inline float lane1(__m128 v) { return _mm_cvtss_f32(_mm_movehdup_ps(v)); }

struct stereo_loop {
  struct section {
    __m128 b0, b1, b2, a1, a2;  // the channels' coefficients
    __m128 x1, x2, y1, y2;
  };
  section eq[3];
  __m128 dc_x1, dc_y1;
  __m128 tank;
  // The two shimmer records start alike and move alike, so one set of positions serves
  // both rings.
  int32_t write_pos;
  float pos_a, pos_b;
  float* ring_l;
  float* ring_r;

  explicit stereo_loop(tg_drift& e)
      : dc_x1(pair(e.dc_state[0].x1, e.dc_state[1].x1)),
        dc_y1(pair(e.dc_state[0].y1, e.dc_state[1].y1)),
        tank(pair(e.tank_out[0], e.tank_out[1])),
        write_pos(e.shimmer_l.write_pos),
        pos_a(e.shimmer_l.pos_a),
        pos_b(e.shimmer_l.pos_b),
        ring_l(e.shimmer_l.buffer),
        ring_r(e.shimmer_r.buffer) {
    for (int b = 0; b < 3; ++b) {
      const drift_biquad& l = e.eq_l[b];
      const drift_biquad& r = e.eq_r[b];
      eq[b] = {pair(l.c.b0, r.c.b0), pair(l.c.b1, r.c.b1), pair(l.c.b2, r.c.b2),
               pair(l.c.a1, r.c.a1), pair(l.c.a2, r.c.a2), pair(l.s.x1, r.s.x1),
               pair(l.s.x2, r.s.x2),  pair(l.s.y1, r.s.y1), pair(l.s.y2, r.s.y2)};
    }
  }
  void store(tg_drift& e) const {
    for (int b = 0; b < 3; ++b) {
      e.eq_l[b].s = {_mm_cvtss_f32(eq[b].x1), _mm_cvtss_f32(eq[b].x2), _mm_cvtss_f32(eq[b].y1),
                     _mm_cvtss_f32(eq[b].y2)};
      e.eq_r[b].s = {lane1(eq[b].x1), lane1(eq[b].x2), lane1(eq[b].y1), lane1(eq[b].y2)};
    }
    e.dc_state[0] = {_mm_cvtss_f32(dc_x1), _mm_cvtss_f32(dc_y1)};
    e.dc_state[1] = {lane1(dc_x1), lane1(dc_y1)};
    e.tank_out[0] = _mm_cvtss_f32(tank);
    e.tank_out[1] = lane1(tank);
    for (drift_shimmer* sh : {&e.shimmer_l, &e.shimmer_r}) {
      sh->write_pos = write_pos;
      sh->pos_a = pos_a;
      sh->pos_b = pos_b;
    }
  }

  // The pitch shifter: two taps read the ring faster than it is written, each weighted
  // by the Hann window of its distance behind the write position.
  __attribute__((always_inline)) __m128 shimmer(const float* hann, float ratio) {
    _mm_store_ss(ring_l + write_pos, tank);
    _mm_store_ss(ring_r + write_pos, _mm_movehdup_ps(tank));
    auto tap = [&](float pos) {
      const int32_t i = int32_t(pos);
      const int32_t j = (i + 1) & (kShimmerSize - 1);
      const float f = pos - float(i);
      const __m128 v = _mm_add_ps(_mm_mul_ps(pair(ring_l[i], ring_r[i]), _mm_set1_ps(1.0f - f)),
                                  _mm_mul_ps(pair(ring_l[j], ring_r[j]), _mm_set1_ps(f)));
      return _mm_mul_ps(v, _mm_set1_ps(hann[(write_pos - i) & (kHannSize - 1)]));
    };
    const __m128 out = _mm_add_ps(tap(pos_a), tap(pos_b));
    pos_a += ratio;
    while (pos_a >= float(kShimmerSize)) pos_a -= float(kShimmerSize);
    pos_b += ratio;
    while (pos_b >= float(kShimmerSize)) pos_b -= float(kShimmerSize);
    write_pos = (write_pos + 1) & (kShimmerSize - 1);
    return out;
  }

  // Loop source to chain input: shimmer blend, DC blocker, equaliser, gain and clip.
  __attribute__((always_inline)) __m128 feedback(__m128 sh, __m128 x, __m128 keep,
                                                 __m128 amount, __m128 pole, __m128 gain32) {
    const __m128 m = _mm_add_ps(_mm_mul_ps(keep, tank), _mm_mul_ps(amount, sh));
    __m128 v = _mm_add_ps(_mm_sub_ps(m, dc_x1), _mm_mul_ps(pole, dc_y1));
    dc_x1 = m;
    dc_y1 = v;
    // Each section sums its memory's four products first and adds b0 × in last: the
    // memory is known a whole frame ahead, so only one product and one sum per section
    // wait for the signal.
#pragma GCC unroll 3
    for (section& q : eq) {
      const __m128 rest =
          _mm_sub_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(q.b1, q.x1), _mm_mul_ps(q.b2, q.x2)),
                                _mm_mul_ps(q.a1, q.y1)),
                     _mm_mul_ps(q.a2, q.y2));
      const __m128 y = _mm_add_ps(_mm_mul_ps(q.b0, v), rest);
      q.x2 = q.x1;
      q.x1 = v;
      q.y2 = q.y1;
      q.y1 = y;
      v = y;
    }
    // Slope 1 at 0 and at most ±2 fed back, whatever the equaliser boosts. The tanh on
    // its table's scale of 32: gain32 is 32 x half the loop gain, and 2 tanh is the
    // scaled tanh / 16, the same numbers without a multiplication before the table.
    return _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.0f / 16.0f), dsp::tanh32_lanes(_mm_mul_ps(gain32, v))), x);
  }
};

// The vector operations the chunked loops are written in. A chunk's 16 frames are two
// vectors of eight in AVX2 and one of sixteen in AVX-512; each operation does the same
// thing to every lane at either width. M is a lane mask: a vector of all-ones lanes in
// AVX2, a mask register in AVX-512.
#define TG_DRIFT_OP TG_VEC_OP

struct ops256 : tg::dsp::vec8 {
  using M = __m256i;
  TG_DRIFT_OP I trunc(F v) { return _mm256_cvttps_epi32(v); }
  TG_DRIFT_OP F to_float(I v) { return _mm256_cvtepi32_ps(v); }
  TG_DRIFT_OP I loadi(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const I*>(p)); }
  TG_DRIFT_OP void storei(int32_t* p, I v) { _mm256_store_si256(reinterpret_cast<I*>(p), v); }
  TG_DRIFT_OP I addi(I a, I b) { return _mm256_add_epi32(a, b); }
  TG_DRIFT_OP I subi(I a, I b) { return _mm256_sub_epi32(a, b); }
  TG_DRIFT_OP I frames() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  TG_DRIFT_OP int32_t first(I v) { return _mm256_cvtsi256_si32(v); }
  // w less cap where w is at least cap; j plus cap where j is negative.
  TG_DRIFT_OP I wrap_high(I w, I cap) {
    return _mm256_sub_epi32(w, _mm256_andnot_si256(_mm256_cmpgt_epi32(cap, w), cap));
  }
  TG_DRIFT_OP I wrap_low(I j, I cap) {
    return _mm256_add_epi32(j, _mm256_and_si256(cap, _mm256_cmpgt_epi32(_mm256_setzero_si256(), j)));
  }
  TG_DRIFT_OP F gather(const float* buf, I index) { return _mm256_i32gather_ps(buf, index, 4); }
  TG_DRIFT_OP M eq(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
  TG_DRIFT_OP M both(M a, M b) { return _mm256_and_si256(a, b); }
  TG_DRIFT_OP M either(M a, M b) { return _mm256_or_si256(a, b); }
  TG_DRIFT_OP M every() { return _mm256_set1_epi32(-1); }
  TG_DRIFT_OP bool all(M m) { return _mm256_movemask_ps(_mm256_castsi256_ps(m)) == 0xff; }
  // b in the lanes m sets, a in the others.
  TG_DRIFT_OP F choose(M m, F a, F b) { return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(m)); }
  TG_DRIFT_OP F unpacklo(F a, F b) { return _mm256_unpacklo_ps(a, b); }
  TG_DRIFT_OP F unpackhi(F a, F b) { return _mm256_unpackhi_ps(a, b); }
  template <int kImm>
  TG_DRIFT_OP F shuffle(F a, F b) { return _mm256_shuffle_ps(a, b, kImm); }
  // The last step of a transpose (transpose_block): row j of the result is lane 0 of u[j]
  // and lane 0 of u[j + 4], row j + 4 their lanes 1. Halves move with inserts and
  // extracts, which are cheaper than a two-source permute on processors that split
  // 256-bit work in two.
  TG_DRIFT_OP void store_lanes(const F (&u)[kWidth], float* dst, int stride) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      _mm256_store_ps(dst + j * stride, _mm256_insertf128_ps(u[j], _mm256_castps256_ps128(u[j + 4]), 1));
      _mm256_store_ps(dst + (j + 4) * stride,
                      _mm256_insertf128_ps(u[j + 4], _mm256_extractf128_ps(u[j], 1), 0));
    }
  }
};

struct ops512 : tg::dsp::vec16 {
  using M = __mmask16;
  // Every lane (kAll) goes with the masked forms of the conversions, the gather and
  // some shuffles, for the reason vec16 gives.
  TG_DRIFT_OP TG_AVX512_TARGET I trunc(F v) {
    return _mm512_mask_cvttps_epi32(_mm512_castps_si512(v), kAll, v);
  }
  TG_DRIFT_OP TG_AVX512_TARGET F to_float(I v) {
    return _mm512_mask_cvtepi32_ps(_mm512_castsi512_ps(v), kAll, v);
  }
  TG_DRIFT_OP TG_AVX512_TARGET I loadi(const int32_t* p) { return _mm512_load_si512(p); }
  TG_DRIFT_OP TG_AVX512_TARGET void storei(int32_t* p, I v) { _mm512_store_si512(p, v); }
  TG_DRIFT_OP TG_AVX512_TARGET I addi(I a, I b) { return _mm512_add_epi32(a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET I subi(I a, I b) { return _mm512_sub_epi32(a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET I frames() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  TG_DRIFT_OP TG_AVX512_TARGET int32_t first(I v) {
    return _mm512_cvtsi512_si32(v);
  }
  TG_DRIFT_OP TG_AVX512_TARGET I wrap_high(I w, I cap) {
    return _mm512_mask_sub_epi32(w, _mm512_cmpge_epi32_mask(w, cap), w, cap);
  }
  TG_DRIFT_OP TG_AVX512_TARGET I wrap_low(I j, I cap) {
    return _mm512_mask_add_epi32(j, _mm512_cmplt_epi32_mask(j, _mm512_setzero_si512()), j, cap);
  }
  TG_DRIFT_OP TG_AVX512_TARGET F gather(const float* buf, I index) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, index, buf, 4);
  }
  TG_DRIFT_OP TG_AVX512_TARGET M eq(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET M both(M a, M b) { return _kand_mask16(a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET M either(M a, M b) { return _kor_mask16(a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET M every() { return kAll; }
  TG_DRIFT_OP TG_AVX512_TARGET bool all(M m) { return _kortestc_mask16_u8(m, m); }
  TG_DRIFT_OP TG_AVX512_TARGET F choose(M m, F a, F b) { return _mm512_mask_blend_ps(m, a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET F unpacklo(F a, F b) { return _mm512_mask_unpacklo_ps(a, kAll, a, b); }
  TG_DRIFT_OP TG_AVX512_TARGET F unpackhi(F a, F b) { return _mm512_mask_unpackhi_ps(a, kAll, a, b); }
  template <int kImm>
  TG_DRIFT_OP TG_AVX512_TARGET F shuffle(F a, F b) { return _mm512_shuffle_ps(a, b, kImm); }
  // The last step of a transpose (transpose_block): row 4l + j of the result gathers
  // lane l of u[j], u[j + 4], u[j + 8] and u[j + 12].
  TG_DRIFT_OP TG_AVX512_TARGET void store_lanes(const F (&u)[kWidth], float* dst, int stride) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      auto pick = [](F a, F b, auto imm) TG_AVX512_TARGET {
        return _mm512_mask_shuffle_f32x4(a, kAll, a, b, imm());
      };
      using even = std::integral_constant<int, 0x88>;
      using odd = std::integral_constant<int, 0xDD>;
      const F a0 = pick(u[j], u[j + 4], even{}), a1 = pick(u[j], u[j + 4], odd{});
      const F b0 = pick(u[j + 8], u[j + 12], even{}), b1 = pick(u[j + 8], u[j + 12], odd{});
      _mm512_store_ps(dst + j * stride, pick(a0, b0, even{}));
      _mm512_store_ps(dst + (j + 4) * stride, pick(a1, b1, even{}));
      _mm512_store_ps(dst + (j + 8) * stride, pick(a0, b0, odd{}));
      _mm512_store_ps(dst + (j + 12) * stride, pick(a1, b1, odd{}));
    }
  }
};

#undef TG_DRIFT_OP

namespace avx2 {
using ops = ops256;
#define TG_DRIFT_TARGET
#include "drift/drift_chunks.inc"
#undef TG_DRIFT_TARGET
}  // namespace avx2

namespace avx512 {
using ops = ops512;
#define TG_DRIFT_TARGET TG_AVX512_TARGET
#include "drift/drift_chunks.inc"
#undef TG_DRIFT_TARGET
}  // namespace avx512

}  // namespace

// The phasors' length stays within a few parts in ten thousand of 1 between their
// renormalisations; 1.01 covers it many times over. Rounding is monotone and both ends
// are floats, so the bounds of the exact swing bound the rounded distances too.
bool swing_inside(const drift_lines& L) {
  for (int i = 0; i < kLines; ++i) {
    const double swing = 1.01 * double(L.mod_depth[i]);
    if (double(L.length_f[i]) - swing < 1.0 || double(L.length_f[i]) + swing > double(L.top_f[i]))
      return false;
  }
  return true;
}

const float* drift_hann_lut() {
  std::call_once(hann_once, fill_hann);
  return hann_lut;
}

}  // namespace tg::drift

using namespace tg::drift;

extern "C" {

tg_drift* tg_drift_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0) return nullptr;
  size_t bytes = (sizeof(tg_drift) + 63) & ~size_t{63};
  auto* e = static_cast<tg_drift*>(std::aligned_alloc(64, bytes));
  if (!e) return nullptr;
  std::memset(e, 0, bytes);

  size_t pool_len = 0;
  for (int i = 0; i < kLines; ++i) {
    pool_len += size_t(line_capacity(DRIFT_PRIMES[i][0])) + size_t(line_capacity(DRIFT_PRIMES[i][1]));
  }
  e->pool = static_cast<float*>(std::calloc(pool_len, sizeof(float)));
  if (!e->pool) {
    std::free(e);
    return nullptr;
  }
  e->sample_rate = sample_rate;
  e->max_frames = max_frames;
  int32_t used = 0;
  init_lines(e->lines_l, 0, e->pool, used);
  init_lines(e->lines_r, 1, e->pool, used);

  e->settings = tg_drift_params{0.5f, 0.85f, 0.3f, 12, 0.4f, 0.2f, 0.0f, 0.0f, -3.0f, 0.5f, 1.0f, 0.45f};
  drift_hann_lut();

  for (drift_shimmer* sh : {&e->shimmer_l, &e->shimmer_r}) {
    sh->pos_a = 1024.0f;
    sh->pos_b = 0.0f;
  }
  e->dc_coeff = tg::dsp::dc_blocker_pole(float(sample_rate));
  e->simd = tg::dsp::best_simd_level();
  derive(*e);
  return e;
}

int32_t tg_drift_set(tg_drift* e, const tg_drift_params* p) {
  if (!e || !p || !all_finite(*p)) return -1;
  e->settings = *p;
  derive(*e);
  return 0;
}

int32_t tg_drift_process(tg_drift* e, const float* in_l, const float* in_r, float* out_l,
                         float* out_r, int32_t n) {
  if (!e || !in_l || !out_l || n < 0) return -1;
  if (n == 0) return 0;
  tg::dsp::ftz_scope ftz;
  if (e->simd == tg::dsp::simd_level::avx512)
    tg::drift::avx512::process(*e, in_l, in_r, out_l, out_r, n);
  else
    tg::drift::avx2::process(*e, in_l, in_r, out_l, out_r, n);
  return 0;
}

void tg_drift_destroy(tg_drift* e) {
  if (!e) return;
  std::free(e->pool);
  std::free(e);
}

}  // extern "C"
