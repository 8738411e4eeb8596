/*
 * Sets up, retunes and clears a caller-owned record, and hands samples to the shared inline step;
 * init must run before the rest.
 */
#include "grain/sp1200.h"
#include "grain/sp1200_tick.h"

#include <cmath>

namespace {
// 2*pi*16000 in single precision (100530.96875): the smoother's corner.
constexpr float kTwoPi16k = 100530.97f;

float smoothing_for(float host_rate) { return 1.0f - std::exp(-kTwoPi16k / host_rate); }
}  // namespace

extern "C" {

void sp1200_init(sp1200* s, int32_t bits, float host_rate, float sp_rate) {
  s->phase = 1.0;  // so that the very first tick captures
  s->host_rate = host_rate;
  s->sp_rate = sp_rate;
  s->increment = double(sp_rate) / double(host_rate);
  s->held = 0.0f;
  s->smoothed = 0.0f;
  s->smoothing = smoothing_for(host_rate);
  s->bits = bits;
  // 12 bits give 2048 levels, hence codes from -2048 to 2047.
  s->levels = int32_t(1) << (bits - 1);
}

// Phase and held value survive, so capture continues unbroken.
void sp1200_set_rate(sp1200* s, float sp_rate) {
  s->sp_rate = sp_rate;
  s->increment = double(sp_rate) / double(s->host_rate);
  s->smoothing = smoothing_for(s->host_rate);
}

float sp1200_tick(sp1200* s, float x) { return tg::grain::sp1200_step(*s, x); }

// Keeps rates and bits, so no new init is needed.
void sp1200_reset(sp1200* s) {
  s->phase = 1.0;
  s->held = 0.0f;
  s->smoothed = 0.0f;
}

}  // extern "C"
