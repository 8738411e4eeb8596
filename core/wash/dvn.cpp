// Roza engine: derivation of the two sequences and their history on set, and the
// per-block convolution.
//
// The direct method convolves with each sequence through its window sums. Frame by
// frame that means two scattered history reads per pulse per frame. Instead a block is
// walked pulse by pulse, 64 frames at a time, eight frames to a vector. The pulses are
// grouped by width: u_w(t), the weighted sum of x(t - p) over the pulses of width w, is
// one tap per pulse on consecutive history samples. A window sum changes from one frame
// to the next by x(t - p) - x(t - p - w), so the output changes by
// d(t) = sum over the widths of u_w(t) - u_w(t - w), which is integrated once per frame.
// Within a group the pulses run from the last to the first, smallest gains first, and
// every kAnchorPeriod frames the output is recomputed as the sum of the last w values of
// each u_w, so rounding error cannot pile up in the integrator.
#include "wash/dvn.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "wash/dvn_gen.h"
#include "wash/dvn_rrs.h"

namespace {

// Stands in for a zero seed.
constexpr uint64_t kDefaultSeed = 0xD0DEC0FFEE000002ull;
// The right sequence's seed is the left one's with these bits flipped.
constexpr uint64_t kRightSeedFlip = 0xA5A5A5A5A5A5A5A5ull;
// Frames handled per pass over the pulses: eight vectors of eight, held in registers.
constexpr int kChunk = 64;
// Copy of the ring's first entries kept after its end, so that a chunk's reads starting
// anywhere in the ring are contiguous.
constexpr int kMirror = kChunk;
// Pulses a width needs to form a group of the direct method.
constexpr int32_t kMinGroup = 16;
// Frames between two recomputations of the direct method's output from scratch.
constexpr int32_t kAnchorPeriod = 2048;
// Largest history accepted (entries); keeps every index and size well inside 32 bits.
constexpr int64_t kMaxHistory = int64_t(1) << 30;

constexpr tg_dvn_params kDefaults = {2.0f, 2000.0f, 0.5f, 0.3f, 0.7f, kDefaultSeed};

}  // namespace

// One sequence's pulses arranged for the direct method. Widths shared by at least
// kMinGroup pulses form groups: one tap per pulse into the group's tap sum u_w, then
// u_w(t) - u_w(t - w) per group. The pulses of rarer widths keep their two taps each,
// x(t - p) - x(t - p - w), which costs less than a group's own bookkeeping.
struct dvn_plan {
  int32_t groups;
  int32_t* width;   // per group, ascending
  int32_t* start;   // groups + 1 entries: each group's first member in pos and tap
  int32_t* offset;  // per group: its tap sums in u, 2 * width + 2 * kChunk floats
  int32_t* fill;    // per group: where in its tap sums the last `width` frames begin
  int32_t* pos;     // members' positions, grouped, last pulse first within a group
  float* tap;       // members' signs[i] * gains[i] (exact in single precision)
  float* u;
  int32_t loose;    // pulses outside the groups, last first
  int32_t* loose_pos;
  int32_t* loose_width;
  float* loose_tap;
};

struct tg_dvn {
  tg_dvn_params settings;
  int32_t sample_rate;
  int32_t max_frames;
  dvn_seq seq_l;
  dvn_seq seq_r;
  int32_t seq_l_valid;
  int32_t seq_r_valid;
  float* history;  // history_size entries, then kMirror copies of the first ones
  int32_t history_size;
  int32_t history_mask;
  int32_t history_pos;
  // The direct method's pulses grouped by width, with each group's recent tap sums.
  dvn_plan plan_l;
  dvn_plan plan_r;
  dvn_rrs rrs_l;
  dvn_rrs rrs_r;
  int32_t rrs_ready;
  int32_t use_rrs;
  // Wet gain of each sequence, so that its impulse response has unit energy.
  float scale_l;
  float scale_r;
  float* scratch_l;
  float* scratch_r;
  // Direct method: the wet outputs of the last frame, and the frames left before they
  // are next recomputed from the tap sums (0: at the next frame).
  float y_l;
  float y_r;
  int32_t anchor_in;
  int32_t direct_stale;  // 1 after blocks run by the running-sum method
};

namespace {

bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }

bool valid(const tg_dvn_params& p) {
  return in_range(p.decay, 0.05f, 10.0f) && in_range(p.density, 100.0f, 8000.0f) &&
         in_range(p.darkness, 0.0f, 1.0f) && in_range(p.mix, 0.0f, 1.0f) &&
         in_range(p.width, 0.0f, 1.0f);
}

uint64_t effective_seed(uint64_t seed) { return seed != 0 ? seed : kDefaultSeed; }

void free_plan(dvn_plan& p) {
  std::free(p.width);
  std::free(p.start);
  std::free(p.offset);
  std::free(p.fill);
  std::free(p.pos);
  std::free(p.tap);
  std::free(p.u);
  std::free(p.loose_pos);
  std::free(p.loose_width);
  std::free(p.loose_tap);
  p = dvn_plan{};
}

// Everything a regenerating set needs, obtained before the engine is touched.
struct staged {
  dvn_seq l{};
  dvn_seq r{};
  float* history = nullptr;  // null when the present history is reused
  int32_t history_size = 0;
  dvn_plan plan_l{};
  dvn_plan plan_r{};
  dvn_rrs rrs_l{};
  dvn_rrs rrs_r{};
  bool rrs_ready = false;
  float scale_l = 1.0f;
  float scale_r = 1.0f;

  void release(const tg_dvn* e) {
    dvn_seq_free(&l);
    dvn_seq_free(&r);
    if (history != e->history) std::free(history);
    free_plan(plan_l);
    free_plan(plan_r);
    dvn_rrs_free(&rrs_l);
    dvn_rrs_free(&rrs_r);
  }
};

template <class T>
T* alloc_array(int64_t n, bool zero = false) {
  const size_t count = n > 0 ? size_t(n) : 1;  // never ask for 0 bytes
  return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

// Arranges the pulses of s for the direct method. False, with p empty, when memory
// runs out.
bool build_plan(const dvn_seq& s, dvn_plan& p) {
  p = dvn_plan{};
  int32_t widest = 0;
  for (int32_t i = 0; i < s.count; ++i) widest = std::max(widest, s.widths[i]);
  // Pulses per width, then each width's group index (-1: loose).
  int32_t* group_of = alloc_array<int32_t>(int64_t(widest) + 1, true);
  if (group_of == nullptr) return false;
  for (int32_t i = 0; i < s.count; ++i) ++group_of[s.widths[i]];
  int32_t groups = 0, members = 0;
  for (int32_t w = 1; w <= widest; ++w) {
    if (group_of[w] >= kMinGroup) {
      members += group_of[w];
      group_of[w] = groups++;
    } else {
      group_of[w] = -1;
    }
  }
  const int32_t loose = s.count - members;

  p.groups = groups;
  p.loose = loose;
  p.width = alloc_array<int32_t>(groups);
  p.start = alloc_array<int32_t>(int64_t(groups) + 1, true);
  p.offset = alloc_array<int32_t>(groups);
  p.fill = alloc_array<int32_t>(groups, true);
  p.pos = alloc_array<int32_t>(members);
  p.tap = alloc_array<float>(members);
  p.loose_pos = alloc_array<int32_t>(loose);
  p.loose_width = alloc_array<int32_t>(loose);
  p.loose_tap = alloc_array<float>(loose);
  if (!p.width || !p.start || !p.offset || !p.fill || !p.pos || !p.tap || !p.loose_pos ||
      !p.loose_width || !p.loose_tap) {
    std::free(group_of);
    free_plan(p);
    return false;
  }
  for (int32_t i = 0; i < s.count; ++i) {
    const int32_t g = group_of[s.widths[i]];
    if (g < 0) continue;
    p.width[g] = s.widths[i];
    ++p.start[g + 1];
  }
  for (int32_t g = 0; g < groups; ++g) p.start[g + 1] += p.start[g];
  int64_t u_size = 0;
  for (int32_t g = 0; g < groups; ++g) {
    p.offset[g] = int32_t(u_size);
    u_size += 2 * int64_t(p.width[g]) + 2 * kChunk;
  }
  p.u = alloc_array<float>(u_size, true);
  if (p.u == nullptr) {
    std::free(group_of);
    free_plan(p);
    return false;
  }
  // Members are appended last pulse first; fill counts them per group meanwhile.
  for (int32_t i = s.count - 1, l = 0; i >= 0; --i) {
    const float tap = float(s.signs[i]) * s.gains[i];
    const int32_t g = group_of[s.widths[i]];
    if (g < 0) {
      p.loose_pos[l] = s.positions[i];
      p.loose_width[l] = s.widths[i];
      p.loose_tap[l] = tap;
      ++l;
    } else {
      const int32_t at = p.start[g] + p.fill[g]++;
      p.pos[at] = s.positions[i];
      p.tap[at] = tap;
    }
  }
  std::fill(p.fill, p.fill + groups, 0);
  std::free(group_of);
  return true;
}

// 1 / sqrt(energy of the pulse train): the pulse gains bound each pulse's area but not
// the energy of the whole train, which grows with decay, density and width. Scaling by
// this keeps the wet level of a noise-like input at the input's level for any settings.
float unit_energy_scale(const dvn_seq& s) {
  double energy = 0.0;
  for (int32_t i = 0; i < s.count; ++i)
    energy += double(s.widths[i]) * double(s.gains[i]) * double(s.gains[i]);
  return energy > 0.0 ? float(1.0 / std::sqrt(energy)) : 1.0f;
}

int64_t last_end(const dvn_seq& s) {
  int64_t e = 0;
  for (int32_t i = 0; i < s.count; ++i)
    if (int64_t(s.positions[i]) + s.widths[i] > e) e = int64_t(s.positions[i]) + s.widths[i];
  return e;
}

// Builds the sequences, history, direct-method plans and running-sum sets for p into st.
// Returns false, with st released, when something cannot be obtained.
bool stage(const tg_dvn* e, const tg_dvn_params& p, staged& st) {
  const int32_t sr = e->sample_rate;

  // The sequences run 10 % beyond the 60 dB point.
  float len = p.decay * 1.1f;
  len = len * float(sr);
  if (!(len < float(kMaxHistory))) return false;
  int32_t length = int32_t(len);
  if (length < 64) length = 64;

  const uint64_t seed = effective_seed(p.seed);

  float density_end = p.density;
  int32_t width_cap = 1;
  if (p.darkness > 0.0f) {
    density_end = p.density * (1.0f - 0.75f * p.darkness);
    if (density_end < 100.0f) density_end = 100.0f;
    double grid_end = std::trunc(double(sr) / double(density_end) + 0.5);
    if (grid_end < 1.0) grid_end = 1.0;
    const int32_t ge = int32_t(grid_end);
    width_cap = p.darkness >= 1.0f ? ge : int32_t(float(ge - 1) * p.darkness + 0.5f) + 1;
  }

  if (dvn_seq_init_varying(&st.l, sr, length, 1, width_cap, seed, p.density, density_end,
                           p.decay) != 0 ||
      dvn_seq_init_varying(&st.r, sr, length, 1, width_cap, seed ^ kRightSeedFlip, p.density,
                           density_end, p.decay) != 0) {
    st.release(e);
    return false;
  }

  st.scale_l = unit_energy_scale(st.l);
  st.scale_r = unit_energy_scale(st.r);

  // Smallest power of two above the longest reach plus one block.
  const int64_t reach = std::max(last_end(st.l), last_end(st.r)) + e->max_frames;
  int64_t size = reach;
  for (int shift = 1; shift < 64; shift <<= 1) size |= size >> shift;
  size += 1;
  if (size > kMaxHistory) {
    st.release(e);
    return false;
  }
  st.history_size = int32_t(size);
  st.history = size == e->history_size
                   ? e->history
                   : static_cast<float*>(std::calloc(size_t(size) + kMirror, sizeof(float)));
  if (st.history == nullptr || !build_plan(st.l, st.plan_l) || !build_plan(st.r, st.plan_r)) {
    st.release(e);
    return false;
  }

  // The running-sum method is optional: without its sets the direct method still runs.
  st.rrs_ready = dvn_rrs_init(&st.rrs_l, &st.l) == 0 && dvn_rrs_init(&st.rrs_r, &st.r) == 0;
  if (!st.rrs_ready) {
    dvn_rrs_free(&st.rrs_l);
    dvn_rrs_free(&st.rrs_r);
  }
  return true;
}

// Replaces the engine's sequences and audio state by the staged ones. Cannot fail.
void install(tg_dvn* e, const tg_dvn_params& p, staged& st) {
  dvn_seq_free(&e->seq_l);
  dvn_seq_free(&e->seq_r);
  dvn_rrs_free(&e->rrs_l);
  dvn_rrs_free(&e->rrs_r);
  free_plan(e->plan_l);
  free_plan(e->plan_r);
  if (st.history != e->history) {
    std::free(e->history);
    e->history = st.history;
  } else {
    std::memset(e->history, 0, (size_t(e->history_size) + kMirror) * sizeof(float));
  }
  e->history_size = st.history_size;
  e->history_mask = st.history_size - 1;
  e->history_pos = 0;
  e->seq_l = st.l;
  e->seq_r = st.r;
  e->seq_l_valid = 1;
  e->seq_r_valid = 1;
  e->plan_l = st.plan_l;
  e->plan_r = st.plan_r;
  e->rrs_l = st.rrs_l;
  e->rrs_r = st.rrs_r;
  e->rrs_ready = st.rrs_ready ? 1 : 0;
  e->scale_l = st.scale_l;
  e->scale_r = st.scale_r;
  e->y_l = 0.0f;
  e->y_r = 0.0f;
  e->anchor_in = 0;
  e->direct_stale = 0;
  e->settings = p;
}

int32_t apply(tg_dvn* e, const tg_dvn_params& p) {
  if (!valid(p)) return -1;
  const tg_dvn_params& cur = e->settings;
  if (e->seq_l_valid && p.decay == cur.decay && p.density == cur.density &&
      p.darkness == cur.darkness && effective_seed(p.seed) == effective_seed(cur.seed)) {
    // The sequences would come out the same: keep them, and the tail with them.
    e->settings.mix = p.mix;
    e->settings.width = p.width;
    return 0;
  }
  staged st;
  if (!stage(e, p, st)) return -1;
  install(e, p, st);
  return 0;
}

// u[0 .. 8 * NV) = sum over a group's members of tap * x(t - pos) for the frames t from
// ring index t0 on. Lanes past the chunk read stale but valid history; their values
// are never used.
template <int NV>
void group_taps(const int32_t* pos, const float* tap, int32_t members, const float* hist,
                uint32_t mask, uint32_t t0, float* u) {
  // Fully unrolled so that the accumulators stay in registers.
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  for (int32_t k = 0; k < members; ++k) {
    const float* a = hist + ((t0 - uint32_t(pos[k])) & mask);
    const __m256 g = _mm256_broadcast_ss(tap + k);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(g, _mm256_loadu_ps(a + 8 * v)));
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(u + 8 * v, acc[v]);
}

// d[0 .. 8 * NV) = sum over the loose pulses of tap * (x(t - p) - x(t - p - w)).
template <int NV>
void loose_diffs(const dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, float* d) {
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  for (int32_t j = 0; j < p.loose; ++j) {
    const uint32_t head = t0 - uint32_t(p.loose_pos[j]);
    const float* a = hist + (head & mask);
    const float* b = hist + ((head - uint32_t(p.loose_width[j])) & mask);
    const __m256 g = _mm256_broadcast_ss(p.loose_tap + j);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __m256 step = _mm256_sub_ps(_mm256_loadu_ps(a + 8 * v), _mm256_loadu_ps(b + 8 * v));
      acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(g, step));
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(d + 8 * v, acc[v]);
}

template <int NV>
void chunk_diffs_nv(dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, float* d) {
  loose_diffs<NV>(p, hist, mask, t0, d);
  for (int32_t g = 0; g < p.groups; ++g) {
    float* u = p.u + p.offset[g] + p.fill[g];
    const int32_t w = p.width[g];
    group_taps<NV>(p.pos + p.start[g], p.tap + p.start[g], p.start[g + 1] - p.start[g], hist,
                   mask, t0, u + w);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) {
      const __m256 step = _mm256_sub_ps(_mm256_loadu_ps(u + w + 8 * v), _mm256_loadu_ps(u + 8 * v));
      _mm256_storeu_ps(d + 8 * v, _mm256_add_ps(_mm256_loadu_ps(d + 8 * v), step));
    }
  }
}

// d[0 .. n) = the change of one sequence's output from frame to frame over the chunk at
// ring index t0; each group's tap sums of the chunk are stored after its last `width`.
void chunk_diffs(dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, int n, float* d) {
  switch ((n + 7) / 8) {
    case 1: chunk_diffs_nv<1>(p, hist, mask, t0, d); break;
    case 2: chunk_diffs_nv<2>(p, hist, mask, t0, d); break;
    case 3: chunk_diffs_nv<3>(p, hist, mask, t0, d); break;
    case 4: chunk_diffs_nv<4>(p, hist, mask, t0, d); break;
    case 5: chunk_diffs_nv<5>(p, hist, mask, t0, d); break;
    case 6: chunk_diffs_nv<6>(p, hist, mask, t0, d); break;
    case 7: chunk_diffs_nv<7>(p, hist, mask, t0, d); break;
    default: chunk_diffs_nv<8>(p, hist, mask, t0, d); break;
  }
}

// The output at frame i of the chunk at ring index t0, from the window sums themselves:
// each group's last `width` tap sums, and each loose pulse's window of history.
float plan_output(const dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, int i) {
  float y = 0.0f;
  const uint32_t t = t0 + uint32_t(i);
  for (int32_t j = 0; j < p.loose; ++j) {
    const uint32_t head = t - uint32_t(p.loose_pos[j]);
    float window = 0.0f;
    for (int32_t k = 0; k < p.loose_width[j]; ++k) window = window + hist[(head - uint32_t(k)) & mask];
    y = y + p.loose_tap[j] * window;
  }
  for (int32_t g = 0; g < p.groups; ++g) {
    const float* u = p.u + p.offset[g] + p.fill[g] + p.width[g] + i;
    float window = 0.0f;
    for (int32_t k = 0; k < p.width[g]; ++k) window = window + u[-k];
    y = y + window;
  }
  return y;
}

// Advances each group's tap sums by n frames, moving its last `width` to the front
// before the next chunk would run past the end.
void advance_plan(dvn_plan& p, int n) {
  for (int32_t g = 0; g < p.groups; ++g) {
    const int32_t w = p.width[g];
    p.fill[g] += n;
    if (p.fill[g] + w + kChunk > 2 * w + 2 * kChunk) {
      float* u = p.u + p.offset[g];
      std::memmove(u, u + p.fill[g], size_t(w) * sizeof(float));
      p.fill[g] = 0;
    }
  }
}

// Recomputes the tap sums of the `width` frames before ring index t0, for a direct
// method that was not advanced while the running-sum method ran. Same operations in
// the same order as group_taps, so the values are the ones it would have stored.
void refill_plan(dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0) {
  for (int32_t g = 0; g < p.groups; ++g) {
    float* u = p.u + p.offset[g];
    const int32_t w = p.width[g];
    p.fill[g] = 0;
    for (int32_t k = 0; k < w; ++k) {
      const uint32_t t = t0 - uint32_t(w - k);
      float sum = 0.0f;
      for (int32_t m = p.start[g]; m < p.start[g + 1]; ++m)
        sum = sum + p.tap[m] * hist[(t - uint32_t(p.pos[m])) & mask];
      u[k] = sum;
    }
  }
}

// Stores n mono input samples at ring index pos, mirroring the first entries.
void write_history(tg_dvn* e, const float* x, int n, uint32_t pos) {
  float* h = e->history;
  const uint32_t mask = uint32_t(e->history_mask);
  for (int i = 0; i < n; ++i) {
    const uint32_t at = (pos + uint32_t(i)) & mask;
    h[at] = x[i];
    if (at < uint32_t(kMirror)) h[uint32_t(e->history_size) + at] = x[i];
  }
}

int32_t run(tg_dvn* e, const float* in_l, const float* in_r, float* out_l, float* out_r,
            int32_t frames) {
  tg::dsp::ftz_scope ftz;

  float* cl = e->scratch_l;
  float* cr = e->scratch_r;
  for (int32_t i = 0; i < frames; ++i) cl[i] = tg::dsp::finite_or_zero(in_l[i]);
  if (in_r != nullptr)
    for (int32_t i = 0; i < frames; ++i) cr[i] = tg::dsp::finite_or_zero(in_r[i]);
  const float* dry_r = in_r != nullptr ? cr : cl;

  const bool rrs = e->use_rrs && e->rrs_ready;
  const float mix = e->settings.mix;
  const float dry = 1.0f - mix;
  const float w = e->settings.width;
  const float mono_mix = mix * 0.5f;
  const float scale_l = e->scale_l;
  const float scale_r = e->scale_r;
  const uint32_t mask = uint32_t(e->history_mask);
  uint32_t pos = uint32_t(e->history_pos);

  alignas(32) float x[kChunk];
  alignas(32) float yl[kChunk];
  alignas(32) float yr[kChunk];

  for (int32_t c = 0; c < frames; c += kChunk) {
    const int n = frames - c < kChunk ? int(frames - c) : kChunk;
    if (in_r != nullptr)
      for (int i = 0; i < n; ++i) x[i] = (cl[c + i] + cr[c + i]) * 0.5f;
    else
      for (int i = 0; i < n; ++i) x[i] = cl[c + i];
    write_history(e, x, n, pos);

    if (rrs) {
      for (int i = 0; i < n; ++i) {
        const int32_t at = int32_t((pos + uint32_t(i)) & mask);
        yl[i] = dvn_rrs_tick(&e->seq_l, &e->rrs_l, e->history, int32_t(mask), at);
        yr[i] = dvn_rrs_tick(&e->seq_r, &e->rrs_r, e->history, int32_t(mask), at);
      }
      // The direct method was not advanced: it catches up when it next runs.
      e->direct_stale = 1;
    } else {
      if (e->direct_stale) {
        refill_plan(e->plan_l, e->history, mask, pos);
        refill_plan(e->plan_r, e->history, mask, pos);
        e->direct_stale = 0;
        e->anchor_in = 0;
      }
      alignas(32) float dl[kChunk];
      alignas(32) float dr[kChunk];
      chunk_diffs(e->plan_l, e->history, mask, pos, n, dl);
      chunk_diffs(e->plan_r, e->history, mask, pos, n, dr);
      float sl = e->y_l;
      float sr = e->y_r;
      int32_t anchor_in = e->anchor_in;
      for (int i = 0; i < n; ++i) {
        if (anchor_in == 0) {
          sl = plan_output(e->plan_l, e->history, mask, pos, i);
          sr = plan_output(e->plan_r, e->history, mask, pos, i);
          anchor_in = kAnchorPeriod - 1;
        } else {
          sl = sl + dl[i];
          sr = sr + dr[i];
          --anchor_in;
        }
        yl[i] = sl;
        yr[i] = sr;
      }
      e->y_l = sl;
      e->y_r = sr;
      e->anchor_in = anchor_in;
      advance_plan(e->plan_l, n);
      advance_plan(e->plan_r, n);
    }

    for (int i = 0; i < n; ++i) {
      yl[i] = scale_l * yl[i];
      yr[i] = scale_r * yr[i];
    }
    if (out_r != nullptr) {
      for (int i = 0; i < n; ++i) {
        const float wr = (1.0f - w) * yl[i] + w * yr[i];
        out_l[c + i] = mix * yl[i] + dry * cl[c + i];
        out_r[c + i] = mix * wr + dry * dry_r[c + i];
      }
    } else {
      for (int i = 0; i < n; ++i) {
        const float wr = (1.0f - w) * yl[i] + w * yr[i];
        out_l[c + i] = mono_mix * (yl[i] + wr) + dry * cl[c + i];
      }
    }
    pos = (pos + uint32_t(n)) & mask;
  }
  e->history_pos = int32_t(pos);
  return 0;
}

bool can_process(const tg_dvn* e, const float* in_l, const float* out_l, int32_t frames) {
  return e != nullptr && e->seq_l_valid && e->seq_r_valid && in_l != nullptr &&
         out_l != nullptr && frames >= 1 && frames <= e->max_frames;
}

}  // namespace

extern "C" {

tg_dvn* tg_dvn_create(int32_t sample_rate, int32_t max_frames) {
  if (sample_rate <= 0 || max_frames <= 0 || max_frames % 8 != 0) return nullptr;
  tg_dvn* e = static_cast<tg_dvn*>(std::calloc(1, sizeof(tg_dvn)));
  if (e == nullptr) return nullptr;
  e->sample_rate = sample_rate;
  e->max_frames = max_frames;
  e->settings = kDefaults;
  e->use_rrs = 0;
  e->scratch_l = static_cast<float*>(std::calloc(size_t(max_frames), sizeof(float)));
  e->scratch_r = static_cast<float*>(std::calloc(size_t(max_frames), sizeof(float)));
  if (e->scratch_l == nullptr || e->scratch_r == nullptr || apply(e, kDefaults) != 0) {
    tg_dvn_destroy(e);
    return nullptr;
  }
  return e;
}

int32_t tg_dvn_set(tg_dvn* engine, const tg_dvn_params* params) {
  if (engine == nullptr || params == nullptr) return -1;
  return apply(engine, *params);
}

int32_t tg_dvn_process(tg_dvn* engine, const float* in_l, const float* in_r, float* out_l,
                       float* out_r, int32_t frames) {
  if (!can_process(engine, in_l, out_l, frames) || frames % 8 != 0) return -1;
  return run(engine, in_l, in_r, out_l, out_r, frames);
}

int32_t tg_dvn_process_frames(tg_dvn* engine, const float* in_l, const float* in_r, float* out_l,
                              float* out_r, int32_t frames) {
  if (!can_process(engine, in_l, out_l, frames)) return -1;
  return run(engine, in_l, in_r, out_l, out_r, frames);
}

int32_t tg_dvn_use_rrs(tg_dvn* engine, int32_t flag) {
  if (engine == nullptr) return -1;
  const int32_t previous = engine->use_rrs;
  engine->use_rrs = flag != 0 ? 1 : 0;
  return previous;
}

void tg_dvn_destroy(tg_dvn* engine) {
  if (engine == nullptr) return;
  dvn_seq_free(&engine->seq_l);
  dvn_seq_free(&engine->seq_r);
  dvn_rrs_free(&engine->rrs_l);
  dvn_rrs_free(&engine->rrs_r);
  std::free(engine->history);
  free_plan(engine->plan_l);
  free_plan(engine->plan_r);
  std::free(engine->scratch_l);
  std::free(engine->scratch_r);
  std::free(engine);
}

const dvn_seq* tg_dvn_sequence(const tg_dvn* engine, int32_t channel) {
  if (engine == nullptr || channel < 0 || channel > 1) return nullptr;
  return channel == 0 ? &engine->seq_l : &engine->seq_r;
}

int32_t tg_dvn_history_size(const tg_dvn* engine) {
  return engine != nullptr ? engine->history_size : 0;
}

}  // extern "C"
