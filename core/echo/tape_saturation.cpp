#include "echo/tape_saturation.h"

namespace tg::echo {

void tape_stage_design(tape_stage*) {}

void tape_stage_step(tape_stage*, float in_l, float in_r, float, float* out_l,
                     float* out_r) {
  *out_l = in_l;
  *out_r = in_r;
}

}  // namespace tg::echo
