// The tape echo's engine record. Callers of the C interface see it only as an opaque
// handle; the engine and its tests share this definition.
#pragma once

#include <cstdint>

#include "echo/echo.h"
#include "echo/tape_saturation.h"

struct tg_echo {
  int32_t sample_rate;
  int32_t max_frames;  // kept, not used by processing
  float* tape_l;       // tape_len samples each, 32-byte aligned
  float* tape_r;
  int32_t tape_len;    // a power of two
  int32_t tape_mask;
  int32_t write_pos;
  tg_echo_params settings;  // last accepted block, feedback limited
  float head_delay[3];      // samples
  float head_pan[3];        // -1 left .. +1 right
  int32_t head_count;
  float wow_phase[3];       // radians
  float wow_step;
  float wow_depth_smp;
  float flutter_lp;
  uint32_t rng_state;
  float flutter_coeff;
  float flutter_depth_smp;
  float drive;
  float tone_state[2];
  float pre_state[2];
  float tone_coeff;
  float pre_pole;
  // Derived with the pans so that the sample loop does no trigonometry for them:
  // g * cos(theta) and g * sin(theta) of each head.
  float head_gain_l[3];
  float head_gain_r[3];
  tg::echo::tape_stage stage;
};
