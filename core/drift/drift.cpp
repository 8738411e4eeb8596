// Voraz engine: creation, settings and the per-sample loop.
#include "drift/drift.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "drift/drift_engine.h"
#include "dsp/fast_tanh.h"
#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"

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

// Columns of an 8 x 8 block of floats: dst[j * dstride + i] = src[i * sstride + j].
inline __attribute__((always_inline)) void transpose8(const float* src, int sstride, float* dst,
                                                      int dstride) {
  __m256 r[8], t[8], u[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) r[i] = _mm256_load_ps(src + i * sstride);
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
#pragma GCC unroll 2
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  // Halves moved with inserts and extracts, which are cheaper than a two-source
  // permute on processors that split 256-bit work in two.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    _mm256_store_ps(dst + j * dstride,
                    _mm256_insertf128_ps(u[j], _mm256_castps256_ps128(u[j + 4]), 1));
    _mm256_store_ps(dst + (j + 4) * dstride,
                    _mm256_insertf128_ps(u[j + 4], _mm256_extractf128_ps(u[j], 1), 0));
  }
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

// One frame's rotation of a chain's phasors, the four groups of eight side by side, and
// its sines into the frame's row.
inline __attribute__((always_inline)) void turn(const drift_lines& L, __m256 (&c)[kLines / 8],
                                                __m256 (&s)[kLines / 8], float* row) {
#pragma GCC unroll 4
  for (int g = 0; g < kLines / 8; ++g) {
    const __m256 cw = _mm256_load_ps(L.lfo_step_cos + 8 * g);
    const __m256 sw = _mm256_load_ps(L.lfo_step_sin + 8 * g);
    const __m256 nc = _mm256_sub_ps(_mm256_mul_ps(c[g], cw), _mm256_mul_ps(s[g], sw));
    s[g] = _mm256_add_ps(_mm256_mul_ps(c[g], sw), _mm256_mul_ps(s[g], cw));
    c[g] = nc;
    _mm256_store_ps(row + 8 * g, s[g]);
  }
}

// A chain's phasors over a chunk, all 32 lines side by side: each group of eight waits
// only for its own rotation, so the four run together. Their sines are kept frame by
// frame; frames past the chunk's end read as 0.
void rotate_chunk(drift_lines& L, chunk_plan plan, float (*rows)[kLines]) {
  constexpr int kGroups = kLines / 8;
  __m256 c[kGroups], s[kGroups];
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) {
    c[g] = _mm256_load_ps(L.lfo_cos + 8 * g);
    s[g] = _mm256_load_ps(L.lfo_sin + 8 * g);
  }
  // The frame that renormalises, if the chunk has one, splits the rotation in two runs.
  const bool renorm = plan.renorm_at < plan.m;
  int t = 0;
  for (const int stop = renorm ? plan.renorm_at + 1 : plan.m; t < stop; ++t) turn(L, c, s, rows[t]);
  if (renorm) {
    // One Newton step towards unit length.
    const __m256 half = _mm256_set1_ps(0.5f), three_halves = _mm256_set1_ps(1.5f);
#pragma GCC unroll 4
    for (int g = 0; g < kGroups; ++g) {
      const __m256 sq = _mm256_add_ps(_mm256_mul_ps(c[g], c[g]), _mm256_mul_ps(s[g], s[g]));
      const __m256 k = _mm256_sub_ps(three_halves, _mm256_mul_ps(half, sq));
      c[g] = _mm256_mul_ps(c[g], k);
      s[g] = _mm256_mul_ps(s[g], k);
      _mm256_store_ps(rows[plan.renorm_at] + 8 * g, s[g]);
    }
    for (; t < plan.m; ++t) turn(L, c, s, rows[t]);
  }
  for (; t < kChunk; ++t)
    for (int g = 0; g < kGroups; ++g) _mm256_store_ps(rows[t] + 8 * g, _mm256_setzero_ps());
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) {
    _mm256_store_ps(L.lfo_cos + 8 * g, c[g]);
    _mm256_store_ps(L.lfo_sin + 8 * g, s[g]);
  }
}

// The sines of group g (lines 8g to 8g + 7) from frame order into line order.
void transpose_group(const float (*rows)[kLines], int g, float (*sine)[kChunk]) {
#pragma GCC unroll 4
  for (int t = 0; t < kChunk; t += 8) transpose8(rows[t] + 8 * g, kLines, &sine[8 * g][t], kChunk);
}

// The two samples around each of eight frames' read positions in one line, for frames
// 8v to 8v + 7 of a chunk that starts at write position wp, gathered one by one: for
// reads that wrap around the buffer's end or whose distance moves by more than a sample.
inline __attribute__((always_inline)) void gather_vector(const float* buf, int32_t cap, int32_t wp,
                                                         int v, __m256i whole, __m256& b1,
                                                         __m256& b0) {
  int32_t wv = wp + 8 * v;
  if (wv >= cap) wv -= cap;
  const __m256i capv = _mm256_set1_epi32(cap);
  const __m256i zero = _mm256_setzero_si256();
  __m256i w = _mm256_add_epi32(_mm256_set1_epi32(wv), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  w = _mm256_sub_epi32(w, _mm256_andnot_si256(_mm256_cmpgt_epi32(capv, w), capv));
  __m256i j0 = _mm256_sub_epi32(w, whole);
  j0 = _mm256_add_epi32(j0, _mm256_and_si256(capv, _mm256_cmpgt_epi32(zero, j0)));
  __m256i j1 = _mm256_sub_epi32(j0, _mm256_set1_epi32(1));
  j1 = _mm256_add_epi32(j1, _mm256_and_si256(capv, _mm256_cmpgt_epi32(zero, j1)));
  b1 = _mm256_i32gather_ps(buf, j1, 4);
  b0 = _mm256_i32gather_ps(buf, j0, 4);
}

// One line of a chain over a chunk, eight frames at a time: its delayed samples (read
// before anything of the chunk is written) and, from the carry of the lines before it,
// the part of its input that does not wait for u. `ahead` is how many frames the chunk
// starts after the line's write position.
inline __attribute__((always_inline)) void read_line(const drift_lines& L, int k, int32_t ahead,
                                                     const float (*sine)[kChunk],
                                                     float (*part_out)[kChunk], __m256* carry) {
  constexpr int kVectors = kChunk / 8;
  const __m256 one = _mm256_set1_ps(1.0f);
  const int32_t cap = L.capacity[k];
  const float* buf = L.buffer[k];
  const __m256 len = _mm256_set1_ps(L.length_f[k]);
  const __m256 depth = _mm256_set1_ps(L.mod_depth[k]);
  const __m256 top = _mm256_set1_ps(L.top_f[k]);
  const __m256 g = _mm256_set1_ps(L.gain[k]);
  const __m256 a = _mm256_set1_ps(L.pass_gain[k]);
  int32_t wp = L.write_pos[k] + ahead;
  if (wp >= cap) wp -= cap;
  __m256 f[kVectors];
  __m256i whole[kVectors];
#pragma GCC unroll 4
  for (int v = 0; v < kVectors; ++v) {
    __m256 d = _mm256_add_ps(len, _mm256_mul_ps(depth, _mm256_load_ps(&sine[k][8 * v])));
    d = _mm256_min_ps(top, _mm256_max_ps(one, d));
    whole[v] = _mm256_cvttps_epi32(d);
    f[v] = _mm256_sub_ps(d, _mm256_cvtepi32_ps(whole[v]));
  }
  // The usual case: one distance for the whole chunk, so its reads are adjacent.
  const int32_t w0 = _mm256_cvtsi256_si32(whole[0]);
  const __m256i w0v = _mm256_set1_epi32(w0);
  __m256i same = _mm256_cmpeq_epi32(whole[0], w0v);
#pragma GCC unroll 4
  for (int v = 1; v < kVectors; ++v)
    same = _mm256_and_si256(same, _mm256_cmpeq_epi32(whole[v], w0v));
  int32_t i1 = wp - w0 - 1;
  if (i1 < 0) i1 += cap;  // wp - w0 is at least -cap + 2
  // Each branch interpolates on its own, so that the usual ones keep their samples in
  // registers.
  __m256 del[kVectors];
  auto lerp = [&](int v, __m256 b1, __m256 b0) __attribute__((always_inline)) {
    del[v] = _mm256_add_ps(_mm256_mul_ps(b1, f[v]), _mm256_mul_ps(b0, _mm256_sub_ps(one, f[v])));
  };
  if (_mm256_movemask_ps(_mm256_castsi256_ps(same)) == 0xff && i1 + kChunk < cap) {
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v)
      lerp(v, _mm256_loadu_ps(buf + i1 + 8 * v), _mm256_loadu_ps(buf + i1 + 8 * v + 1));
  } else {
    // A distance that steps by one within the chunk (moving, deep modulation) moves those
    // frames' reads by one sample: four adjacent loads and a choice per frame.
    const __m256i up_w = _mm256_set1_epi32(w0 + 1), down_w = _mm256_set1_epi32(w0 - 1);
    __m256 up[kVectors], down[kVectors];
    __m256i near = _mm256_set1_epi32(-1);
#pragma GCC unroll 4
    for (int v = 0; v < kVectors; ++v) {
      const __m256i level = _mm256_cmpeq_epi32(whole[v], w0v);
      const __m256i u = _mm256_cmpeq_epi32(whole[v], up_w);
      const __m256i d = _mm256_cmpeq_epi32(whole[v], down_w);
      up[v] = _mm256_castsi256_ps(u);
      down[v] = _mm256_castsi256_ps(d);
      near = _mm256_and_si256(near, _mm256_or_si256(level, _mm256_or_si256(u, d)));
    }
    if (_mm256_movemask_ps(_mm256_castsi256_ps(near)) == 0xff && i1 >= 1 && i1 + kChunk + 1 < cap) {
#pragma GCC unroll 4
      for (int v = 0; v < kVectors; ++v) {
        const float* p = buf + i1 + 8 * v;
        const __m256 m1 = _mm256_loadu_ps(p - 1), p0 = _mm256_loadu_ps(p);
        const __m256 p1 = _mm256_loadu_ps(p + 1), p2 = _mm256_loadu_ps(p + 2);
        lerp(v, _mm256_blendv_ps(_mm256_blendv_ps(p0, m1, up[v]), p1, down[v]),
             _mm256_blendv_ps(_mm256_blendv_ps(p1, p0, up[v]), p2, down[v]));
      }
    } else {
      for (int v = 0; v < kVectors; ++v) {
        __m256 b1, b0;
        gather_vector(buf, cap, wp, v, whole[v], b1, b0);
        lerp(v, b1, b0);
      }
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < kVectors; ++v) {
    _mm256_store_ps(&part_out[k][8 * v], _mm256_add_ps(carry[v], _mm256_mul_ps(g, del[v])));
    carry[v] = _mm256_sub_ps(_mm256_mul_ps(a, del[v]), _mm256_mul_ps(g, carry[v]));
  }
}

// One line's inputs of a chunk of m frames, now that u is known, into its buffer; then
// its write position moves on by m.
inline __attribute__((always_inline)) void write_line(drift_lines& L, int k, int m,
                                                      const float (*part)[kChunk],
                                                      const float* input) {
  const int32_t cap = L.capacity[k];
  float* buf = L.buffer[k];
  const float q = L.through[k];
  int32_t wp = L.write_pos[k];
  if (m == kChunk && wp + kChunk <= cap) {
    const __m256 qv = _mm256_set1_ps(q);
#pragma GCC unroll 4
    for (int v = 0; v < kChunk / 8; ++v)
      _mm256_storeu_ps(buf + wp + 8 * v,
                       _mm256_add_ps(_mm256_load_ps(&part[k][8 * v]),
                                     _mm256_mul_ps(qv, _mm256_load_ps(input + 8 * v))));
    wp += kChunk;
  } else {
    for (int t = 0; t < m; ++t) {
      if (wp == cap) wp = 0;
      buf[wp++] = part[k][t] + q * input[t];
    }
  }
  L.write_pos[k] = wp == cap ? 0 : wp;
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

}  // namespace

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
  const float* hann = drift_hann_lut();
  drift_lines& L = e->lines_l;
  drift_lines& R = e->lines_r;
  const float shimmer_amount = e->shimmer_amount, half_shimmer = 0.5f * shimmer_amount;
  const float dc_coeff = e->dc_coeff, decay_gain = e->decay_gain, ratio = e->pitch_ratio;
  const float width = e->width, wet = e->wet, dry = e->dry;
  stereo_loop loop(*e);
  const __m128 keep = _mm_set1_ps(1.0f - shimmer_amount), amount = _mm_set1_ps(shimmer_amount);
  const __m128 pole = _mm_set1_ps(dc_coeff), gain32 = _mm_set1_ps(32.0f * (0.5f * decay_gain));
  const __m128 through = pair(L.through_all, R.through_all);

  drift_chunk& kl = e->chunk[0];
  drift_chunk& kr = e->chunk[1];
  drift_stereo& io = e->io;
  // A software pipeline over chunks, so that the work that does not wait for u runs in
  // the shadow of the serial feedback path: while chunk c runs frame by frame, the lines
  // take chunk c - 1's inputs and make chunk c + 1's reads, two lines per frame, each
  // line's write before its read. A read of chunk c + 1 needs samples up to 56 frames
  // before its own, which chunk c - 1 and earlier hold while kChunk is at most 28. The
  // phasors of chunk c + 1 turn before chunk c starts: their rotation is a chain of its
  // own, which would hold up the reads if it ran among them.
  static_assert(2 * kChunk <= 56, "a read would need a sample not yet written");
  static_assert(kLines == 2 * kChunk, "two lines per frame cover the chain in one chunk");
  const int chunks = int((n + kChunk - 1) / kChunk);
  auto frames_of = [&](int c) { return c == chunks - 1 ? int(n - int32_t(c) * kChunk) : kChunk; };
  chunk_plan plan_l{}, plan_r{};
  auto begin_rotation = [&](int c) {
    plan_l = plan_chunk(L, frames_of(c));
    plan_r = plan_chunk(R, frames_of(c));
  };
  // Chunk c's phasors, the four groups of both chains side by side, and their sines in
  // line order for its reads.
  auto rotate = [&](int c) {
    begin_rotation(c);
    rotate_chunk(L, plan_l, kl.rows);
    rotate_chunk(R, plan_r, kr.rows);
    for (int g = 0; g < kLines / 8; ++g) {
      transpose_group(kl.rows, g, kl.sine);
      transpose_group(kr.rows, g, kr.sine);
    }
  };
  __m256 carry_l[kChunk / 8], carry_r[kChunk / 8];
  auto begin_reads = [&]() {
    for (int v = 0; v < kChunk / 8; ++v) carry_l[v] = carry_r[v] = _mm256_setzero_ps();
  };
  // Line k of both chains for chunk c; the last line leaves the chains' outputs,
  // interleaved for the serial loop.
  auto read_lines = [&](int c, int k, int32_t ahead) __attribute__((always_inline)) {
    read_line(L, k, ahead, kl.sine, kl.part[c % 3], carry_l);
    read_line(R, k, ahead, kr.sine, kr.part[c % 3], carry_r);
    if (k == kLines - 1) {
      float* head = io.head[c % 2];
      for (int v = 0; v < kChunk / 8; ++v) {
        const __m256 lo = _mm256_unpacklo_ps(carry_l[v], carry_r[v]);
        const __m256 hi = _mm256_unpackhi_ps(carry_l[v], carry_r[v]);
        _mm256_store_ps(head + 16 * v, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_store_ps(head + 16 * v + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
      }
    }
  };
  auto write_lines = [&](int c, int k) __attribute__((always_inline)) {
    const int m = frames_of(c);
    write_line(L, k, m, kl.part[c % 3], kl.input);
    write_line(R, k, m, kr.part[c % 3], kr.input);
  };
  // The inputs u of the chunk to be written, one channel to a row.
  auto split_inputs = [&]() {
    for (int v = 0; v < kChunk / 8; ++v) {
      const __m256 a = _mm256_load_ps(io.u + 16 * v), b = _mm256_load_ps(io.u + 16 * v + 8);
      const __m256 p = _mm256_permute2f128_ps(a, b, 0x20), q = _mm256_permute2f128_ps(a, b, 0x31);
      _mm256_store_ps(kl.input + 8 * v, _mm256_shuffle_ps(p, q, 0x88));
      _mm256_store_ps(kr.input + 8 * v, _mm256_shuffle_ps(p, q, 0xDD));
    }
  };
  // The chunk's inputs, cleaned and interleaved, before any of its outputs is written.
  auto load_inputs = [&](int32_t i0, int m) {
    int t = 0;
    const __m256i exponent = _mm256_set1_epi32(0x7f800000);
    auto clean = [&](__m256 v) {
      const __m256i bits = _mm256_and_si256(_mm256_castps_si256(v), exponent);
      const __m256i bad = _mm256_cmpeq_epi32(bits, exponent);
      return _mm256_andnot_ps(_mm256_castsi256_ps(bad), v);
    };
    for (; t + 8 <= m; t += 8) {
      const __m256 l = clean(_mm256_loadu_ps(in_l + i0 + t));
      const __m256 r = in_r ? clean(_mm256_loadu_ps(in_r + i0 + t)) : l;
      const __m256 lo = _mm256_unpacklo_ps(l, r), hi = _mm256_unpackhi_ps(l, r);
      _mm256_store_ps(io.x + 2 * t, _mm256_permute2f128_ps(lo, hi, 0x20));
      _mm256_store_ps(io.x + 2 * t + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    for (; t < m; ++t) {
      const float xl = tg::dsp::finite_or_zero(in_l[i0 + t]);
      io.x[2 * t] = xl;
      io.x[2 * t + 1] = in_r ? tg::dsp::finite_or_zero(in_r[i0 + t]) : xl;
    }
  };
  // Wet and dry to the outputs, eight frames at a time, each lane by the steps of its
  // own channel.
  auto store_outputs = [&](int32_t i0, int m) {
    const __m256 half_shv = _mm256_set1_ps(half_shimmer), wet8 = _mm256_set1_ps(wet);
    const __m256 dry8 = _mm256_set1_ps(dry), width8 = _mm256_set1_ps(width);
    const __m256 spread8 = _mm256_set1_ps(1.0f - width), half = _mm256_set1_ps(0.5f);
    auto mix = [&](int f) {
      __m256 w = _mm256_add_ps(_mm256_load_ps(io.tank + f),
                               _mm256_mul_ps(half_shv, _mm256_load_ps(io.sh + f)));
      if (width < 1.0f) {
        const __m256 sum = _mm256_add_ps(w, _mm256_permute_ps(w, 0xB1));  // wl + wr in both lanes
        const __m256 mid = _mm256_mul_ps(_mm256_mul_ps(half, sum), spread8);
        w = _mm256_add_ps(_mm256_mul_ps(width8, w), mid);
      }
      return _mm256_add_ps(_mm256_mul_ps(wet8, w), _mm256_mul_ps(dry8, _mm256_load_ps(io.x + f)));
    };
    int t = 0;
    for (; t + 8 <= m; t += 8) {
      const __m256 a = mix(2 * t), b = mix(2 * t + 8);
      const __m256 p = _mm256_permute2f128_ps(a, b, 0x20), q = _mm256_permute2f128_ps(a, b, 0x31);
      const __m256 ol = _mm256_shuffle_ps(p, q, 0x88), orr = _mm256_shuffle_ps(p, q, 0xDD);
      if (out_r) {
        _mm256_storeu_ps(out_l + i0 + t, ol);
        _mm256_storeu_ps(out_r + i0 + t, orr);
      } else {
        _mm256_storeu_ps(out_l + i0 + t, _mm256_mul_ps(half, _mm256_add_ps(ol, orr)));
      }
    }
    for (; t < m; ++t) {
      float w[2];
      for (int ch = 0; ch < 2; ++ch) w[ch] = io.tank[2 * t + ch] + half_shimmer * io.sh[2 * t + ch];
      if (width < 1.0f) {
        const float mid = 0.5f * (w[0] + w[1]) * (1.0f - width);
        w[0] = width * w[0] + mid;
        w[1] = width * w[1] + mid;
      }
      const float ol = wet * w[0] + dry * io.x[2 * t], orr = wet * w[1] + dry * io.x[2 * t + 1];
      if (out_r) {
        out_l[i0 + t] = ol;
        out_r[i0 + t] = orr;
      } else {
        out_l[i0 + t] = 0.5f * (ol + orr);
      }
    }
  };
  // The serial part of one frame: the feedback path into u, and the chain's output from
  // its closed form.
  auto frame = [&](int t, const float* head) __attribute__((always_inline)) {
    const __m128 x = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(io.x + 2 * t)));
    const __m128 sh = loop.shimmer(hann, ratio);
    const __m128 u = loop.feedback(sh, x, keep, amount, pole, gain32);
    _mm_storel_pi(reinterpret_cast<__m64*>(io.u + 2 * t), u);
    const __m128 h = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(head + 2 * t)));
    loop.tank = _mm_add_ps(h, _mm_mul_ps(through, u));
    _mm_storel_pi(reinterpret_cast<__m64*>(io.tank + 2 * t), loop.tank);
    _mm_storel_pi(reinterpret_cast<__m64*>(io.sh + 2 * t), sh);
  };

  rotate(0);
  begin_reads();
  for (int k = 0; k < kLines; ++k) read_lines(0, k, 0);
  for (int c = 0; c < chunks; ++c) {
    const int m = frames_of(c);
    const int32_t i0 = int32_t(c) * kChunk;
    const bool prev = c > 0, next = c + 1 < chunks;
    if (prev) split_inputs();
    load_inputs(i0, m);
    if (next) {
      rotate(c + 1);
      begin_reads();
    }
    const float* head = io.head[c % 2];
    if (m == kChunk) {
      for (int t = 0; t < kChunk; ++t) {
        frame(t, head);
        const int k = 2 * t;
        if (prev) write_lines(c - 1, k);
        if (next) read_lines(c + 1, k, kChunk);
        if (prev) write_lines(c - 1, k + 1);
        if (next) read_lines(c + 1, k + 1, kChunk);
      }
    } else {
      // A short chunk is the call's last, with nothing to read after it.
      for (int t = 0; t < m; ++t) frame(t, head);
      if (prev)
        for (int k = 0; k < kLines; ++k) write_lines(c - 1, k);
    }
    store_outputs(i0, m);
  }
  split_inputs();
  for (int k = 0; k < kLines; ++k) write_lines(chunks - 1, k);
  loop.store(*e);
  return 0;
}

void tg_drift_destroy(tg_drift* e) {
  if (!e) return;
  std::free(e->pool);
  std::free(e);
}

}  // extern "C"
