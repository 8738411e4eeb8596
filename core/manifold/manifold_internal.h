// The engine record behind the opaque tg_manifold handle. Only manifold.cpp and the
// engine tests (which check derived coefficients directly) include this.
#pragma once

#include <cstdint>

#include "dsp/dc_blocker.h"
#include "dsp/simd_level.h"
#include "manifold/manifold.h"

struct tg_manifold {
  int32_t sample_rate;
  int32_t max_frames;
  tg_manifold_params settings;
  tg_mfld_preset preset;
  const tg_mfld_preset* active_preset;  // &preset once a load succeeded, else null
  tg::dsp::simd_level simd;  // the bank's vector width, chosen at create

  // Per-mode coefficients and state, laid out for eight or sixteen modes per vector.
  alignas(64) float a1[TG_MFLD_MAX_MODES];
  alignas(64) float a2[TG_MFLD_MAX_MODES];
  alignas(64) float b_in[TG_MFLD_MAX_MODES];
  alignas(64) float c_l[TG_MFLD_MAX_MODES];
  alignas(64) float c_r[TG_MFLD_MAX_MODES];
  alignas(64) float y1[TG_MFLD_MAX_MODES];
  alignas(64) float y2[TG_MFLD_MAX_MODES];

  float predelay_line[4800];
  int32_t predelay_pos;
  int32_t predelay_len;

  tg::dsp::dc_blocker_state dc[2];  // left, right
  float dc_coeff;

  double chaos_x, chaos_y, chaos_z;

  // Scratch, max_frames floats each: wet left, wet right, cleaned left and right input.
  float* wet_l;
  float* wet_r;
  float* clean_l;
  float* clean_r;
  // More scratch: the predelayed excitation (max_frames floats), and for each output
  // the per-lane sums of the modes' contributions (8 floats per frame), with the upper
  // eight of their sixteen lanes beside them while passes of the bank still add to them.
  float* excitation;
  float* acc_l;
  float* acc_r;
  float* acc_hi_l;
  float* acc_hi_r;

  // The active preset's name with a terminator the 32-byte field may lack.
  char name_text[33];
};
