// Tape saturation in the echo's repeat path: tanh(g x) / g at twice the sample rate,
// made alias-poor by second-order antiderivative anti-aliasing (a triangular kernel over
// the line through successive inputs). Its ceiling of 1/g is what keeps a tape loop with
// a gain above 1 bounded.
#pragma once

#include <cstdint>

#include "dsp/antideriv.h"
#include "dsp/oversampler2x.h"

namespace tg::echo {

// The two antiderivatives the shaper takes differences of, both in double:
//   f1, the antiderivative of tanh(g x): LC(g x) / g with LC(u) = ln cosh u, written as
//       |u| + ln((e^-2|u| + 1) / 2) so that it never overflows;
//   g,  an antiderivative of x tanh(g x): with u = g x, S(|u|) / g^2 for u >= 0 and
//       (pi^2/12 - S(|u|)) / g^2 below, which joins the two halves at 0.
struct echo_antiderivs {
  double f1;
  double g;
};
echo_antiderivs echo_antiderivs_at(float x, float g);

// The shaper for one oversampled sample: x the new input, x1 and x2 the two before it,
// g the drive (> 1.001). Centred on x1, so it delays by one oversampled sample; a held
// input x gives exactly tanh(g x) / g. Keeps no state.
float echo_saturate_adaa2(float x, float x1, float x2, float g);

// One shaper input with its antiderivatives (f1, g) once computed, and one channel's
// two previous shaper inputs: x1 (the latest), then x2. All zero is a valid start
// (inputs 0, nothing computed yet).
using shaper_point = dsp::adaa2_point_t<double>;
using shaper_memory = dsp::adaa2_memory_t<double>;

struct tape_stage {
  float os_taps[128];
  dsp::os2x_channel os_l;
  shaper_memory shaper_l;
  dsp::os2x_channel os_r;
  shaper_memory shaper_r;
  float cached_drive;  // the drive the memories' antiderivatives belong to
};

// Fills os_taps; the histories stay as they are (zero in a fresh record).
void tape_stage_design(tape_stage* st);

// n consecutive frames of both channels in place, at drive g (> 1.001); the same result
// as n single-frame steps.
void tape_stage_block(tape_stage* st, float* l, float* r, int n, float g);

}  // namespace tg::echo
