// Inside of the Voraz engine: the record behind the opaque tg_drift handle, shared by
// drift.cpp and the engine tests (which read working values the C API does not show).
#pragma once

#include <cstdint>

#include "drift/drift.h"
#include "dsp/biquad.h"
#include "dsp/dc_blocker.h"
#include "dsp/simd_level.h"

namespace tg::drift {

inline constexpr int kLines = 32;         // allpasses per channel
inline constexpr int kShimmerSize = 2048; // shimmer ring, a power of two
inline constexpr int kHannSize = 2048;    // crossfade window entries
inline constexpr int kRenormPeriod = 4096;
// Frames processed together. Every read lies at least 56 samples behind its line's write
// position (the shortest length, 63 at Size 0.3, less its 10 per cent swing), so a chunk's
// reads can be made before the chunk just ahead of it is written, while two chunks span
// no more than 56 frames.
inline constexpr int kChunk = 16;

// Base lengths in samples: pair i is the left and the right allpass number i.
extern const int32_t DRIFT_PRIMES[kLines][2];

// The process-wide crossfade window; the first call fills it, exactly once even when
// engines are created on several threads at the same moment.
const float* drift_hann_lut();

// One channel's 32 allpass line records, stored field by field so that the
// modulation runs eight or sixteen lines at a time.
struct drift_lines {
  alignas(64) float lfo_cos[kLines];       // modulation phasor
  alignas(64) float lfo_sin[kLines];
  alignas(64) float lfo_step_cos[kLines];  // its rotation per sample
  alignas(64) float lfo_step_sin[kLines];
  alignas(64) float mod_depth[kLines];     // swing in samples
  alignas(64) float gain[kLines];          // allpass coefficient, fixed at creation
  alignas(64) int32_t length[kLines];      // nominal delay: prime × Size, at least 1
  alignas(64) int32_t capacity[kLines];    // buffer size: prime × 1.15 + 8
  alignas(64) int32_t write_pos[kLines];
  alignas(64) int32_t prime[kLines];
  alignas(64) int32_t offset[kLines];      // where buffer[k] starts in the engine's pool
  alignas(64) float length_f[kLines];      // length and capacity - 2 as floats, for the reads
  alignas(64) float top_f[kLines];
  // The chain in closed form. Line k maps its input y to (1 - gain²) × delayed - gain × y,
  // so the whole chain is affine in its input u: every line's input and the output are
  // a part that only the delayed samples make plus u times a product of gains, fixed at
  // creation.
  alignas(64) float pass_gain[kLines];     // 1 - gain²
  alignas(64) float through[kLines];       // u's weight in line k's input: the product of -gain before k
  float through_all;                       // u's weight in the chain's output
  float* buffer[kLines];
  // Every line of a chain advances on every sample, so their renormalisation counts are
  // always equal and one count serves all 32.
  int32_t renorm_count;
};

// Whether every read distance of a chain, length + depth × sine rounded, lies in
// [1, capacity - 2] whatever the phasors' phase, so that clamping it changes nothing.
bool swing_inside(const drift_lines& L);

struct drift_shimmer {
  float buffer[kShimmerSize];
  int32_t write_pos;
  float pos_a, pos_b;  // the two read taps, 1024 samples apart at the start
};

// One channel's working space for the chunks in flight, frame by frame: the one being
// read, the one running through the feedback path and the one being written.
struct drift_chunk {
  alignas(64) float rows[kChunk][kLines];     // the phasors' sines frame by frame
  alignas(64) float sine[kLines][kChunk];     // the same line by line, for the chunk being read
  alignas(64) float part[3][kLines][kChunk];  // each line's input less u's share, chunk c at c % 3
  alignas(64) float input[kChunk];            // u, the chain's input, of the chunk being written
  alignas(64) int32_t read_at[kLines];        // where each line's buffer holds the chunk being read
};

// Both channels of the chunk running through the feedback path, interleaved frame by
// frame (left, right), as the serial loop takes and leaves them.
struct drift_stereo {
  alignas(64) float x[2 * kChunk];        // the cleaned inputs
  alignas(64) float head[2][2 * kChunk];  // the chains' outputs less u's share, chunk c at c % 2
  alignas(64) float u[2 * kChunk];        // the chains' inputs
  alignas(64) float tank[2 * kChunk];     // the chains' outputs
  alignas(64) float sh[2 * kChunk];       // the shimmer
};

struct drift_biquad {
  tg::dsp::biquad_coeffs c;
  tg::dsp::biquad_state s;
};

}  // namespace tg::drift

struct tg_drift {
  int32_t sample_rate;
  int32_t max_frames;  // kept; processing takes any block length
  tg_drift_params settings;
  tg::drift::drift_lines lines_l;
  tg::drift::drift_lines lines_r;
  tg::drift::drift_shimmer shimmer_l;
  tg::drift::drift_shimmer shimmer_r;
  tg::drift::drift_biquad eq_l[3];  // low shelf, peaking, high shelf
  tg::drift::drift_biquad eq_r[3];
  float tank_out[2];                      // chain outputs of the previous sample
  tg::dsp::dc_blocker_state dc_state[2];  // left, right
  float dc_coeff;
  float decay_gain;
  float width;
  float dry;
  float wet;
  float shimmer_amount;
  float pitch_ratio;
  bool swing_inside;  // no line's read distance can leave its buffer: the reads skip the clamp
  float* pool;  // the 64 line buffers, one zero-filled block
  tg::dsp::simd_level simd;  // the width of the chunked loops, chosen at creation
  tg::drift::drift_chunk chunk[2];  // left, right; scratch of the chunks in flight, no state
  tg::drift::drift_stereo io;        // scratch, no state
};
