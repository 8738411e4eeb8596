/* The sampler stage: sample-and-hold at its own capture rate, quantisation to a signed
 * word of 8 to 16 bits, and a one-pole smoother at 16 kHz. The owner embeds the record. */
#ifndef TG_GRAIN_SP1200_H
#define TG_GRAIN_SP1200_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

typedef struct sp1200 {
  double phase;     /* capture phase; a capture happens when it reaches 1 */
  double increment; /* capture rate / host rate */
  float held;       /* last captured, quantised sample */
  float smoothed;   /* smoother output, returned by every tick */
  float smoothing;  /* one-pole coefficient for 16 kHz at host_rate */
  float host_rate;
  float sp_rate;
  int32_t bits;
  int32_t levels; /* 2^(bits - 1) */
} sp1200;

TG_API void sp1200_init(sp1200* s, int32_t bits, float host_rate, float sp_rate);
TG_API void sp1200_set_rate(sp1200* s, float sp_rate);
TG_API float sp1200_tick(sp1200* s, float x);
TG_API void sp1200_reset(sp1200* s);

TG_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(sp1200) == 48, "sp1200 layout");
#endif

#endif
