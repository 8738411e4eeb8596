// The Revez engine record behind the opaque tg_bloom handle, shared by the engine and
// its tests. Coefficients (derived by recompute_derived) come first, then the memories
// that the sample loop advances.
#pragma once

#include <cstdint>

#include "bloom/bloom.h"
#include "dsp/antideriv.h"
#include "dsp/biquad.h"
#include "dsp/dc_blocker.h"
#include "dsp/delay_line.h"
#include "dsp/kaiser_fir.h"
#include "dsp/oversampler2x.h"

namespace tg::bloom {

enum os_path : int { kSingleBand = 0, kLowBand = 1, kMidBand = 2, kHighBand = 3 };
enum crossover_filter : int { kLowLp = 0, kLowHp = 1, kHighLp = 2, kHighHp = 3 };

// An oversampled channel delays by exactly this many base-rate samples (its decimator
// keeps the first sample of each pair); every path summed with one is delayed alike.
inline constexpr int kChannelDelay = 64;
using path_delay = tg::dsp::delay_line<kChannelDelay>;

// One oversampled shaping channel: the oversampler's histories and, per curve (main
// and presence), its two previous inputs with their cached antiderivatives.
struct os_channel {
  float up_hist[tg::dsp::kOsUpHist];
  float dec_hist[tg::dsp::kOsDecHist];
  tg::dsp::adaa2_memory_t<double> shape_hist[2];
  // The voicing each memory's cached F1 and G belong to.
  int32_t cached_voicing[2];
};

// The presence blend for one block.
struct presence_triple {
  int32_t presence_voicing;
  float presence_weight;
  float main_weight;
};

presence_triple presence_for(float p);

// One base-rate sample through a channel with gain g (the reference form; the engine
// runs the same arithmetic a block at a time).
float oversample_shape(os_channel& ch, const float* fir, int32_t voicing,
                       const presence_triple& pt, float bias_offset, float x, float g);

// n samples through a channel; in and out may be the same array.
void oversample_shape_block(os_channel& ch, const float* fir, int32_t voicing,
                            const presence_triple& pt, float bias_offset, const float* in,
                            float* out, int n, float g);

void recompute_derived(tg_bloom* e);

}  // namespace tg::bloom

struct tg_bloom {
  int32_t sample_rate;
  int32_t max_frames;
  tg_bloom_params settings;
  float drive_gain;
  float bias_offset;
  float level_comp;
  float makeup_gain;
  float dry_gain;
  float wet_gain;
  float dc_coef;
  tg::dsp::dc_blocker_state dc_state[2];  // left, right: previous input and output
  tg::dsp::biquad_coeffs low_lp, low_hp, high_lp, high_hp;
  // [filter: low_lp, low_hp, high_lp, high_hp][channel][section]
  tg::dsp::biquad_state xover_state[4][2][2];
  float band_gain[3];
  float fir[tg::dsp::kKaiserTaps];
  // [path: single band, low, mid, high][channel: left, right]
  tg::bloom::os_channel os[4][2];
  // The dry signal (also the clean form), per channel, and each band of the three-band
  // form, per channel, delayed to line up with the oversampled channels.
  tg::bloom::path_delay dry_delay[2];
  tg::bloom::path_delay band_delay[3][2];
};
