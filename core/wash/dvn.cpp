// Roza engine: derivation of the two sequences and their history on set, and the
// per-block convolution.
//
// The direct method computes the convolution each sequence's window sums add up to,
// in two parts. The first kPart lags of the pulse train (a few dozen pulses, mostly one
// sample wide) are one tap per non-zero sample, walked pulse by pulse over a chunk of
// frames with vector loads of consecutive history. The rest of the train is convolved
// by uniformly partitioned overlap-save: every kPart input frames, the spectrum of the
// last 2 kPart inputs joins a delay line of spectra, and the spectra of the train's
// partitions, multiplied with it and summed, give the next kPart frames of the tail.
// That part only reads input that is complete when its frames begin, so the reverb
// keeps no latency, and its cost per frame no longer grows with the number of pulses.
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
// Lags convolved directly, and the length of each partition of the rest (the cheapest
// at the defaults: shorter partitions cost more spectra per frame, longer ones more taps).
constexpr int32_t kPart = 2048;
// FFT length of the overlap-save partitions.
constexpr int32_t kFft = 2 * kPart;
// Spectrum bins of a real kFft-point transform (kPart + 1), padded to whole vectors.
constexpr int32_t kBins = kPart + 8;
// Largest history accepted (entries); keeps every index and size well inside 32 bits.
constexpr int64_t kMaxHistory = int64_t(1) << 30;

constexpr tg_dvn_params kDefaults = {2.0f, 2000.0f, 0.5f, 0.3f, 0.7f, kDefaultSeed};

}  // namespace

// One sequence arranged for the direct method: the non-zero samples of its first kPart
// lags as single taps, and the spectra of its later partitions.
struct dvn_plan {
  int32_t taps;   // head taps, largest lag first
  int32_t* lag;
  float* tap;     // signs[i] * gains[i] (exact in single precision)
  int32_t parts;  // partitions after the head
  // Per partition (lags (m + 1) kPart to (m + 2) kPart - 1): kBins real parts, then kBins
  // imaginary parts of its zero-padded kFft-point spectrum, divided by kFft.
  float* spectra;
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
  float* fdl;          // parts spectra, laid out as in dvn_plan, newest at fdl_newest
  int32_t fdl_parts;
  int32_t fdl_newest;
  int32_t part_fill;   // frames of the current partition done
  int32_t tail_ready;  // 1 when tail_l and tail_r hold the current partition's tails
  float* part_in;      // the previous and the current partition of mono input
  float* tail_l;       // kPart frames each
  float* tail_r;
  float* fft_time;     // kFft floats, FFTW's own alignment
  fftwf_complex* fft_freq;
  fftwf_plan forward;
  fftwf_plan inverse;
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
  std::free(p.spectra);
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
  float* fdl = nullptr;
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
    std::free(fdl);
    dvn_rrs_free(&rrs_l);
    dvn_rrs_free(&rrs_r);
  }
};

template <class T>
T* alloc_array(int64_t n, bool zero = false) {
  const size_t count = n > 0 ? size_t(n) : 1;  // never ask for 0 bytes
  return static_cast<T*>(zero ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T)));
}

// Partitions after the head for a train of `length` samples.
int32_t tail_parts(int32_t length) { return length > kPart ? (length - 1) / kPart : 0; }

// Arranges s for the direct method, using the engine's FFT plan and buffers. False, with
// p empty, when memory runs out.
bool build_plan(tg_dvn* e, const dvn_seq& s, dvn_plan& p) {
  p = dvn_plan{};
  const int32_t parts = tail_parts(s.length);
  int32_t taps = 0;
  for (int32_t i = 0; i < s.count && s.positions[i] < kPart; ++i)
    taps += std::min(s.widths[i], kPart - s.positions[i]);
  // The pulse train, from lag kPart on, as samples.
  const int64_t dense_len = int64_t(parts) * kPart;
  float* dense = alloc_array<float>(dense_len, true);
  p.taps = taps;
  p.parts = parts;
  p.lag = alloc_array<int32_t>(taps);
  p.tap = alloc_array<float>(taps);
  p.spectra = alloc_array<float>(int64_t(parts) * 2 * kBins, true);
  if (dense == nullptr || !p.lag || !p.tap || !p.spectra) {
    std::free(dense);
    free_plan(p);
    return false;
  }
  for (int32_t i = s.count - 1, k = 0; i >= 0; --i) {
    const float tap = float(s.signs[i]) * s.gains[i];
    for (int32_t j = s.widths[i] - 1; j >= 0; --j) {
      const int32_t lag = s.positions[i] + j;
      if (lag < kPart) {
        p.lag[k] = lag;
        p.tap[k] = tap;
        ++k;
      } else if (lag - kPart < dense_len) {
        dense[lag - kPart] = tap;
      }
    }
  }
  // kFft is a power of two, so dividing by it is exact.
  constexpr float kNorm = 1.0f / float(kFft);
  for (int32_t m = 0; m < parts; ++m) {
    std::memcpy(e->fft_time, dense + int64_t(m) * kPart, sizeof(float) * kPart);
    std::memset(e->fft_time + kPart, 0, sizeof(float) * kPart);
    fftwf_execute(e->forward);
    float* re = p.spectra + int64_t(m) * 2 * kBins;
    float* im = re + kBins;
    for (int32_t k = 0; k <= kPart; ++k) {
      re[k] = e->fft_freq[k][0] * kNorm;
      im[k] = e->fft_freq[k][1] * kNorm;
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
  // Both sequences have the same length, so the same number of partitions.
  st.fdl = alloc_array<float>(int64_t(st.plan_l.parts) * 2 * kBins, true);
  if (st.fdl == nullptr) {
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
  std::free(e->fdl);
  e->fdl = st.fdl;
  e->fdl_parts = st.plan_l.parts;
  e->fdl_newest = 0;
  e->part_fill = 0;
  e->tail_ready = 0;
  std::memset(e->part_in, 0, sizeof(float) * 2 * kPart);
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

// The tails of both sequences for the current partition: the sum over the partitions m
// of the input spectrum m partitions back times the train's spectrum m, back to time.
// The oldest input, which meets the smallest gains, is summed first.
void compute_tails(tg_dvn* e) {
  const int32_t parts = e->fdl_parts;
  e->tail_ready = 1;
  if (parts == 0) {  // a train no longer than the head
    std::memset(e->tail_l, 0, sizeof(float) * kPart);
    std::memset(e->tail_r, 0, sizeof(float) * kPart);
    return;
  }
  const float* hl = e->plan_l.spectra;
  const float* hr = e->plan_r.spectra;
  float* freq = &e->fft_freq[0][0];
  alignas(32) float out_l[2 * kBins];
  alignas(32) float out_r[2 * kBins];
  std::memset(out_l, 0, sizeof out_l);
  std::memset(out_r, 0, sizeof out_r);
  // Partition by partition, so that each spectrum is read front to back once.
  for (int32_t m = parts - 1; m >= 0; --m) {
    int32_t slot = e->fdl_newest - m;
    if (slot < 0) slot += parts;
    const float* x = e->fdl + int64_t(slot) * 2 * kBins;
    const float* a = hl + int64_t(m) * 2 * kBins;
    const float* b = hr + int64_t(m) * 2 * kBins;
    for (int32_t k = 0; k < kBins; k += 8) {
      const __m256 xr = _mm256_loadu_ps(x + k), xi = _mm256_loadu_ps(x + kBins + k);
      const __m256 ar = _mm256_loadu_ps(a + k), ai = _mm256_loadu_ps(a + kBins + k);
      const __m256 br = _mm256_loadu_ps(b + k), bi = _mm256_loadu_ps(b + kBins + k);
      const __m256 lre = _mm256_sub_ps(_mm256_mul_ps(xr, ar), _mm256_mul_ps(xi, ai));
      const __m256 lim = _mm256_add_ps(_mm256_mul_ps(xr, ai), _mm256_mul_ps(xi, ar));
      const __m256 rre = _mm256_sub_ps(_mm256_mul_ps(xr, br), _mm256_mul_ps(xi, bi));
      const __m256 rim = _mm256_add_ps(_mm256_mul_ps(xr, bi), _mm256_mul_ps(xi, br));
      _mm256_store_ps(out_l + k, _mm256_add_ps(_mm256_load_ps(out_l + k), lre));
      _mm256_store_ps(out_l + kBins + k, _mm256_add_ps(_mm256_load_ps(out_l + kBins + k), lim));
      _mm256_store_ps(out_r + k, _mm256_add_ps(_mm256_load_ps(out_r + k), rre));
      _mm256_store_ps(out_r + kBins + k, _mm256_add_ps(_mm256_load_ps(out_r + kBins + k), rim));
    }
  }
  const float* outs[2] = {out_l, out_r};
  float* tails[2] = {e->tail_l, e->tail_r};
  for (int c = 0; c < 2; ++c) {
    for (int32_t k = 0; k <= kPart; ++k) {
      freq[2 * k] = outs[c][k];
      freq[2 * k + 1] = outs[c][kBins + k];
    }
    fftwf_execute(e->inverse);
    // The second half of the circular convolution is the linear one.
    std::memcpy(tails[c], e->fft_time + kPart, sizeof(float) * kPart);
  }
}

// A partition of input is complete: its spectrum, with the one before, joins the
// delay line, and the tails are due again.
void end_partition(tg_dvn* e) {
  if (e->fdl_parts > 0) {
    std::memcpy(e->fft_time, e->part_in, sizeof(float) * kFft);
    fftwf_execute(e->forward);
    if (++e->fdl_newest == e->fdl_parts) e->fdl_newest = 0;
    float* re = e->fdl + int64_t(e->fdl_newest) * 2 * kBins;
    float* im = re + kBins;
    for (int32_t k = 0; k <= kPart; ++k) {
      re[k] = e->fft_freq[k][0];
      im[k] = e->fft_freq[k][1];
    }
  }
  std::memcpy(e->part_in, e->part_in + kPart, sizeof(float) * kPart);
  e->part_fill = 0;
  e->tail_ready = 0;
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
    // A chunk never crosses the end of a partition.
    int n = frames - c < kChunk ? int(frames - c) : kChunk;
    if (n > kPart - e->part_fill) n = kPart - e->part_fill;
    if (in_r != nullptr)
      for (int i = 0; i < n; ++i) x[i] = (cl[c + i] + cr[c + i]) * 0.5f;
    else
      for (int i = 0; i < n; ++i) x[i] = cl[c + i];
    write_history(e, x, n, pos);
    std::memcpy(e->part_in + kPart + e->part_fill, x, sizeof(float) * size_t(n));

    if (rrs) {
      for (int i = 0; i < n; ++i) {
        const int32_t at = int32_t((pos + uint32_t(i)) & mask);
        yl[i] = dvn_rrs_tick(&e->seq_l, &e->rrs_l, e->history, int32_t(mask), at);
        yr[i] = dvn_rrs_tick(&e->seq_r, &e->rrs_r, e->history, int32_t(mask), at);
      }
    } else {
      if (!e->tail_ready) compute_tails(e);
      head(e->plan_l, e->history, mask, pos, n, yl);
      head(e->plan_r, e->history, mask, pos, n, yr);
      const float* tl = e->tail_l + e->part_fill;
      const float* tr = e->tail_r + e->part_fill;
      for (int i = 0; i < n; ++i) {
        yl[i] = yl[i] + tl[i];
        yr[i] = yr[i] + tr[i];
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
    e->part_fill += n;
    if (e->part_fill == kPart) end_partition(e);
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
  e->part_in = static_cast<float*>(std::calloc(2 * kPart, sizeof(float)));
  e->tail_l = static_cast<float*>(std::calloc(kPart, sizeof(float)));
  e->tail_r = static_cast<float*>(std::calloc(kPart, sizeof(float)));
  e->fft_time = fftwf_alloc_real(kFft);
  e->fft_freq = fftwf_alloc_complex(kPart + 1);
  if (e->fft_time != nullptr && e->fft_freq != nullptr) {
    std::lock_guard<std::mutex> lock(g_planner_lock);
    ++g_live_plans;
    e->forward = fftwf_plan_dft_r2c_1d(kFft, e->fft_time, e->fft_freq, FFTW_ESTIMATE);
    e->inverse = fftwf_plan_dft_c2r_1d(kFft, e->fft_freq, e->fft_time, FFTW_ESTIMATE);
    e->planned = 1;
  }
  if (e->scratch_l == nullptr || e->scratch_r == nullptr || e->part_in == nullptr ||
      e->tail_l == nullptr || e->tail_r == nullptr || e->forward == nullptr ||
      e->inverse == nullptr || apply(e, kDefaults) != 0) {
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
  std::free(engine->fdl);
  std::free(engine->part_in);
  std::free(engine->tail_l);
  std::free(engine->tail_r);
  if (engine->planned) {
    std::lock_guard<std::mutex> lock(g_planner_lock);
    if (engine->forward != nullptr) fftwf_destroy_plan(engine->forward);
    if (engine->inverse != nullptr) fftwf_destroy_plan(engine->inverse);
    if (--g_live_plans == 0) fftwf_cleanup();
  }
  fftwf_free(engine->fft_time);
  fftwf_free(engine->fft_freq);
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
