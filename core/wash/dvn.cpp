// Roza engine: derivation of the two sequences and their history on set, and the
// per-block convolution.
//
// The direct method computes the convolution each sequence's window sums add up to,
// in three parts. The first kPartSize[0] lags of the pulse train (a few dozen pulses,
// mostly one sample wide) are one tap per non-zero sample, walked pulse by pulse over a
// chunk of frames with vector loads of consecutive history. The rest of the train is
// convolved by uniformly partitioned overlap-save at two partition lengths, short ones
// up to lag kPartSize[1] and long ones after it: every B input frames, the spectrum of
// the last 2 B inputs joins that level's delay line of spectra, and the spectra of the
// train's partitions, multiplied with it and summed, give the next B frames of its
// share. A level of partition length B starts at lag B, so it only reads input that is
// complete when its frames begin: the reverb keeps no latency, and its cost per frame
// no longer grows with the number of pulses.
#include "wash/dvn.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fftw3.h>

#include "dsp/fpenv.h"
#include "dsp/nonfinite.h"
#include "wash/dvn_gen.h"
#include "wash/dvn_rrs.h"

namespace {

// Stands in for a zero seed.
constexpr uint64_t kDefaultSeed = 0xD0DEC0FFEE000002ull;
// The right sequence's seed is the left one's with these bits flipped.
constexpr uint64_t kRightSeedFlip = 0xA5A5A5A5A5A5A5A5ull;
// Frames handled per pass over the head taps: eight vectors of eight, held in registers.
constexpr int kChunk = 64;
// Copy of the ring's first entries kept after its end, so that a chunk's reads starting
// anywhere in the ring are contiguous.
constexpr int kMirror = kChunk;
// Partition lengths of the two overlap-save levels; the first is also the number of
// lags convolved tap by tap, the second the lag where the long partitions begin. Each
// divides the next, so every partition of the first level ends where one ends in the
// second. (At the defaults these cost less than any single length: short partitions
// cost spectra per frame, long ones taps at the head.)
constexpr int kLevels = 2;
constexpr int32_t kPartSize[kLevels] = {1024, 8192};
constexpr int32_t kHead = kPartSize[0];
// Largest history accepted (entries); keeps every index and size well inside 32 bits.
constexpr int64_t kMaxHistory = int64_t(1) << 30;

constexpr tg_dvn_params kDefaults = {2.0f, 2000.0f, 0.5f, 0.3f, 0.7f, kDefaultSeed};

}  // namespace

// One sequence arranged for the direct method: the non-zero samples of its first kHead
// lags as single taps, and the spectra of its later partitions.
struct dvn_plan {
  int32_t taps;   // head taps, largest lag first
  int32_t* lag;
  float* tap;     // signs[i] * gains[i] (exact in single precision)
  // Per level v and partition m (lags (m + 1) B to (m + 2) B - 1 for B = kPartSize[v]):
  // the bins' real parts, then their imaginary parts, of its zero-padded 2 B-point
  // spectrum, divided by 2 B.
  float* spectra[kLevels];
};

// One overlap-save level: its partition length, plans and buffers from create, its
// delay line of input spectra from set.
struct dvn_level {
  int32_t size;        // partition length B
  int32_t bins;        // B + 1 spectrum bins, padded to whole vectors
  int32_t parts;       // partitions of the train at this level
  float* fdl;          // parts input spectra, laid out as the train's, newest at fdl_newest
  int32_t fdl_newest;
  int32_t fill;        // frames of the current partition done
  int32_t tail_ready;  // 1 when tail_l and tail_r hold the current partition's share
  float* part_in;      // the previous and the current partition of mono input
  float* tail_l;       // B frames each
  float* tail_r;
  float* acc;          // 4 bins floats: both sequences' sums of products
  float* fft_time;     // 2 B floats, FFTW's own alignment
  fftwf_complex* fft_freq;
  fftwf_plan forward;
  fftwf_plan inverse;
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
  // The direct method's head taps and partition spectra, one plan per sequence.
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
  // Overlap-save of the direct method. Input spectra are kept by both methods, so that
  // switching between them needs no catching up.
  dvn_level level[kLevels];
  int32_t planned;  // 1 once create has asked the planner (counted in g_live_plans)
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
  std::free(p.lag);
  std::free(p.tap);
  for (float* sp : p.spectra) std::free(sp);
  p = dvn_plan{};
}

// FFTW's planner is not thread-safe; plans are made and destroyed only under this lock,
// in create and destroy, never on the audio thread. The planner keeps memory of its own
// until fftwf_cleanup, which is called once the last engine's plans are gone, so that
// unloading the library leaks nothing.
std::mutex g_planner_lock;
int g_live_plans = 0;  // engines holding plans, under g_planner_lock

// Everything a regenerating set needs, obtained before the engine is touched.
struct staged {
  dvn_seq l{};
  dvn_seq r{};
  float* history = nullptr;  // null when the present history is reused
  int32_t history_size = 0;
  dvn_plan plan_l{};
  dvn_plan plan_r{};
  float* fdl[kLevels] = {};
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
    for (float* f : fdl) std::free(f);
    dvn_rrs_free(&rrs_l);
    dvn_rrs_free(&rrs_r);
  }
};

template <class T>
T* alloc_array(int64_t n, bool zero = false) {
  const size_t count = n > 0 ? size_t(n) : 1;  // never ask for 0 bytes
  return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

// Partitions of level v for a train of `length` samples: level v covers the lags from
// its partition length to the next level's (the last level: to the end).
int32_t level_parts(int v, int32_t length) {
  const int32_t b = kPartSize[v];
  const int32_t end = v + 1 < kLevels ? std::min(length, kPartSize[v + 1]) : length;
  return end > b ? (end - b + b - 1) / b : 0;
}

// Arranges s for the direct method, using the engine's FFT plans and buffers. False,
// with p empty, when memory runs out.
bool build_plan(tg_dvn* e, const dvn_seq& s, dvn_plan& p) {
  p = dvn_plan{};
  int32_t taps = 0;
  for (int32_t i = 0; i < s.count && s.positions[i] < kHead; ++i)
    taps += std::min(s.widths[i], kHead - s.positions[i]);
  // The pulse train as samples, from lag kHead to the last level's last partition.
  int64_t dense_end = kHead;
  for (int v = 0; v < kLevels; ++v)
    dense_end = std::max(dense_end, int64_t(kPartSize[v]) * (1 + level_parts(v, s.length)));
  float* dense = alloc_array<float>(dense_end - kHead, true);
  p.taps = taps;
  p.lag = alloc_array<int32_t>(taps);
  p.tap = alloc_array<float>(taps);
  bool ok = dense != nullptr && p.lag != nullptr && p.tap != nullptr;
  for (int v = 0; v < kLevels && ok; ++v) {
    p.spectra[v] = alloc_array<float>(int64_t(level_parts(v, s.length)) * 2 * e->level[v].bins, true);
    ok = p.spectra[v] != nullptr;
  }
  if (!ok) {
    std::free(dense);
    free_plan(p);
    return false;
  }
  for (int32_t i = s.count - 1, k = 0; i >= 0; --i) {
    const float tap = float(s.signs[i]) * s.gains[i];
    for (int32_t j = s.widths[i] - 1; j >= 0; --j) {
      const int32_t lag = s.positions[i] + j;
      if (lag < kHead) {
        p.lag[k] = lag;
        p.tap[k] = tap;
        ++k;
      } else if (lag < dense_end) {
        dense[lag - kHead] = tap;
      }
    }
  }
  for (int v = 0; v < kLevels; ++v) {
    dvn_level& lv = e->level[v];
    const int32_t b = lv.size, parts = level_parts(v, s.length);
    // 2 B is a power of two, so dividing by it is exact.
    const float norm = 1.0f / float(2 * b);
    for (int32_t m = 0; m < parts; ++m) {
      std::memcpy(lv.fft_time, dense + (int64_t(m + 1) * b - kHead), sizeof(float) * size_t(b));
      std::memset(lv.fft_time + b, 0, sizeof(float) * size_t(b));
      fftwf_execute(lv.forward);
      float* re = p.spectra[v] + int64_t(m) * 2 * lv.bins;
      float* im = re + lv.bins;
      for (int32_t k = 0; k <= b; ++k) {
        re[k] = lv.fft_freq[k][0] * norm;
        im[k] = lv.fft_freq[k][1] * norm;
      }
    }
  }
  std::free(dense);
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
bool stage(tg_dvn* e, const tg_dvn_params& p, staged& st) {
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
  if (st.history == nullptr || !build_plan(e, st.l, st.plan_l) || !build_plan(e, st.r, st.plan_r)) {
    st.release(e);
    return false;
  }
  // Both sequences have the same length, so the same partitions.
  for (int v = 0; v < kLevels; ++v) {
    st.fdl[v] = alloc_array<float>(int64_t(level_parts(v, length)) * 2 * e->level[v].bins, true);
    if (st.fdl[v] == nullptr) {
      st.release(e);
      return false;
    }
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
  for (int v = 0; v < kLevels; ++v) {
    dvn_level& lv = e->level[v];
    std::free(lv.fdl);
    lv.fdl = st.fdl[v];
    lv.parts = level_parts(v, st.l.length);
    lv.fdl_newest = 0;
    lv.fill = 0;
    lv.tail_ready = 0;
    std::memset(lv.part_in, 0, sizeof(float) * 2 * size_t(lv.size));
  }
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

// y[0 .. 8 * NV) = sum over the head taps of tap * x(t - lag) for the frames t from ring
// index t0 on. Lanes past the chunk read stale but valid history; their values are
// never used.
template <int NV>
void head_nv(const dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, float* y) {
  // Fully unrolled so that the accumulators stay in registers.
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  for (int32_t k = 0; k < p.taps; ++k) {
    const float* a = hist + ((t0 - uint32_t(p.lag[k])) & mask);
    const __m256 g = _mm256_broadcast_ss(p.tap + k);
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(g, _mm256_loadu_ps(a + 8 * v)));
  }
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(y + 8 * v, acc[v]);
}

void head(const dvn_plan& p, const float* hist, uint32_t mask, uint32_t t0, int n, float* y) {
  switch ((n + 7) / 8) {
    case 1: head_nv<1>(p, hist, mask, t0, y); break;
    case 2: head_nv<2>(p, hist, mask, t0, y); break;
    case 3: head_nv<3>(p, hist, mask, t0, y); break;
    case 4: head_nv<4>(p, hist, mask, t0, y); break;
    case 5: head_nv<5>(p, hist, mask, t0, y); break;
    case 6: head_nv<6>(p, hist, mask, t0, y); break;
    case 7: head_nv<7>(p, hist, mask, t0, y); break;
    default: head_nv<8>(p, hist, mask, t0, y); break;
  }
}

// Level v's share of both sequences' outputs for its current partition: the sum over
// the partitions m of the input spectrum m partitions back times the train's spectrum
// m, back to time. The oldest input, which meets the smallest gains, is summed first.
void compute_tails(tg_dvn* e, int v) {
  dvn_level& lv = e->level[v];
  const int32_t parts = lv.parts, bins = lv.bins, b = lv.size;
  lv.tail_ready = 1;
  if (parts == 0) {  // the train ends before this level
    std::memset(lv.tail_l, 0, sizeof(float) * size_t(b));
    std::memset(lv.tail_r, 0, sizeof(float) * size_t(b));
    return;
  }
  const float* hl = e->plan_l.spectra[v];
  const float* hr = e->plan_r.spectra[v];
  float* out_l = lv.acc;
  float* out_r = lv.acc + 2 * bins;
  std::memset(lv.acc, 0, sizeof(float) * 4 * size_t(bins));
  // Partition by partition, so that each spectrum is read front to back once.
  for (int32_t m = parts - 1; m >= 0; --m) {
    int32_t slot = lv.fdl_newest - m;
    if (slot < 0) slot += parts;
    const float* x = lv.fdl + int64_t(slot) * 2 * bins;
    const float* a = hl + int64_t(m) * 2 * bins;
    const float* c = hr + int64_t(m) * 2 * bins;
    for (int32_t k = 0; k < bins; k += 8) {
      const __m256 xr = _mm256_loadu_ps(x + k), xi = _mm256_loadu_ps(x + bins + k);
      const __m256 ar = _mm256_loadu_ps(a + k), ai = _mm256_loadu_ps(a + bins + k);
      const __m256 cr = _mm256_loadu_ps(c + k), ci = _mm256_loadu_ps(c + bins + k);
      const __m256 lre = _mm256_sub_ps(_mm256_mul_ps(xr, ar), _mm256_mul_ps(xi, ai));
      const __m256 lim = _mm256_add_ps(_mm256_mul_ps(xr, ai), _mm256_mul_ps(xi, ar));
      const __m256 rre = _mm256_sub_ps(_mm256_mul_ps(xr, cr), _mm256_mul_ps(xi, ci));
      const __m256 rim = _mm256_add_ps(_mm256_mul_ps(xr, ci), _mm256_mul_ps(xi, cr));
      _mm256_storeu_ps(out_l + k, _mm256_add_ps(_mm256_loadu_ps(out_l + k), lre));
      _mm256_storeu_ps(out_l + bins + k, _mm256_add_ps(_mm256_loadu_ps(out_l + bins + k), lim));
      _mm256_storeu_ps(out_r + k, _mm256_add_ps(_mm256_loadu_ps(out_r + k), rre));
      _mm256_storeu_ps(out_r + bins + k, _mm256_add_ps(_mm256_loadu_ps(out_r + bins + k), rim));
    }
  }
  const float* outs[2] = {out_l, out_r};
  float* tails[2] = {lv.tail_l, lv.tail_r};
  float* freq = &lv.fft_freq[0][0];
  for (int ch = 0; ch < 2; ++ch) {
    for (int32_t k = 0; k <= b; ++k) {
      freq[2 * k] = outs[ch][k];
      freq[2 * k + 1] = outs[ch][bins + k];
    }
    fftwf_execute(lv.inverse);
    // The second half of the circular convolution is the linear one.
    std::memcpy(tails[ch], lv.fft_time + b, sizeof(float) * size_t(b));
  }
}

// A partition of level v's input is complete: its spectrum, with the one before, joins
// the delay line, and the level's share is due again.
void end_partition(dvn_level& lv) {
  const int32_t b = lv.size;
  if (lv.parts > 0) {
    std::memcpy(lv.fft_time, lv.part_in, sizeof(float) * 2 * size_t(b));
    fftwf_execute(lv.forward);
    if (++lv.fdl_newest == lv.parts) lv.fdl_newest = 0;
    float* re = lv.fdl + int64_t(lv.fdl_newest) * 2 * lv.bins;
    float* im = re + lv.bins;
    for (int32_t k = 0; k <= b; ++k) {
      re[k] = lv.fft_freq[k][0];
      im[k] = lv.fft_freq[k][1];
    }
    std::memcpy(lv.part_in, lv.part_in + b, sizeof(float) * size_t(b));
  }
  lv.fill = 0;
  lv.tail_ready = 0;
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

  for (int32_t c = 0; c < frames;) {
    // A chunk never crosses the end of a partition (the first level's ends are all).
    int n = frames - c < kChunk ? int(frames - c) : kChunk;
    if (n > kHead - e->level[0].fill) n = kHead - e->level[0].fill;
    if (in_r != nullptr)
      for (int i = 0; i < n; ++i) x[i] = (cl[c + i] + cr[c + i]) * 0.5f;
    else
      for (int i = 0; i < n; ++i) x[i] = cl[c + i];
    write_history(e, x, n, pos);
    for (dvn_level& lv : e->level)
      std::memcpy(lv.part_in + lv.size + lv.fill, x, sizeof(float) * size_t(n));

    if (rrs) {
      for (int i = 0; i < n; ++i) {
        const int32_t at = int32_t((pos + uint32_t(i)) & mask);
        yl[i] = dvn_rrs_tick(&e->seq_l, &e->rrs_l, e->history, int32_t(mask), at);
        yr[i] = dvn_rrs_tick(&e->seq_r, &e->rrs_r, e->history, int32_t(mask), at);
      }
    } else {
      head(e->plan_l, e->history, mask, pos, n, yl);
      head(e->plan_r, e->history, mask, pos, n, yr);
      for (int v = 0; v < kLevels; ++v) {
        dvn_level& lv = e->level[v];
        if (!lv.tail_ready) compute_tails(e, v);
        const float* tl = lv.tail_l + lv.fill;
        const float* tr = lv.tail_r + lv.fill;
        for (int i = 0; i < n; ++i) {
          yl[i] = yl[i] + tl[i];
          yr[i] = yr[i] + tr[i];
        }
      }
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
    for (dvn_level& lv : e->level) {
      lv.fill += n;
      if (lv.fill == lv.size) end_partition(lv);
    }
    c += n;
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
  bool ok = e->scratch_l != nullptr && e->scratch_r != nullptr;
  for (int v = 0; v < kLevels && ok; ++v) {
    dvn_level& lv = e->level[v];
    const int32_t b = kPartSize[v];
    lv.size = b;
    lv.bins = b + 8;
    lv.part_in = static_cast<float*>(std::calloc(2 * size_t(b), sizeof(float)));
    lv.tail_l = static_cast<float*>(std::calloc(size_t(b), sizeof(float)));
    lv.tail_r = static_cast<float*>(std::calloc(size_t(b), sizeof(float)));
    lv.acc = static_cast<float*>(std::calloc(4 * size_t(lv.bins), sizeof(float)));
    lv.fft_time = fftwf_alloc_real(2 * size_t(b));
    lv.fft_freq = fftwf_alloc_complex(size_t(b) + 1);
    ok = lv.part_in && lv.tail_l && lv.tail_r && lv.acc && lv.fft_time && lv.fft_freq;
    if (ok) {
      std::lock_guard<std::mutex> lock(g_planner_lock);
      if (!e->planned) ++g_live_plans;
      e->planned = 1;
      lv.forward = fftwf_plan_dft_r2c_1d(2 * b, lv.fft_time, lv.fft_freq, FFTW_ESTIMATE);
      lv.inverse = fftwf_plan_dft_c2r_1d(2 * b, lv.fft_freq, lv.fft_time, FFTW_ESTIMATE);
      ok = lv.forward != nullptr && lv.inverse != nullptr;
    }
  }
  if (!ok || apply(e, kDefaults) != 0) {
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
  for (dvn_level& lv : engine->level) {
    std::free(lv.fdl);
    std::free(lv.part_in);
    std::free(lv.tail_l);
    std::free(lv.tail_r);
    std::free(lv.acc);
  }
  if (engine->planned) {
    std::lock_guard<std::mutex> lock(g_planner_lock);
    for (dvn_level& lv : engine->level) {
      if (lv.forward != nullptr) fftwf_destroy_plan(lv.forward);
      if (lv.inverse != nullptr) fftwf_destroy_plan(lv.inverse);
    }
    if (--g_live_plans == 0) fftwf_cleanup();
  }
  for (dvn_level& lv : engine->level) {
    fftwf_free(lv.fft_time);
    fftwf_free(lv.fft_freq);
  }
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
