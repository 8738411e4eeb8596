// Tape saturation in the echo's repeat path: a 2x oversampled tanh(g x)/g shaper with
// second-order antiderivative anti-aliasing, one stage per channel.
#pragma once

#include <cstdint>

namespace tg::echo {

struct tape_stage {
  float os_taps[128];
};

void tape_stage_design(tape_stage* st);

// One frame of both channels at drive g (> 1.001).
void tape_stage_step(tape_stage* st, float in_l, float in_r, float g, float* out_l,
                     float* out_r);

}  // namespace tg::echo
