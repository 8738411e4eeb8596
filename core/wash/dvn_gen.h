/* Velvet-noise sequences: sparse trains of rectangular pulses, one per grid cell, with a
 * random position, sign and width and a gain that falls exponentially along the train.
 * Wide pulses low-pass the signal, so a train whose widths grow darkens as it decays;
 * a grid that widens along the train thins the pulses out. */
#ifndef TG_WASH_DVN_GEN_H
#define TG_WASH_DVN_GEN_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

/* One generated sequence. The generator allocates the four arrays (all with the same
 * capacity); dvn_seq_free releases them. Pulse i covers samples positions[i] to
 * positions[i] + widths[i] - 1, each with the value signs[i] * gains[i]. */
typedef struct dvn_seq {
  int32_t count;      /* pulses stored, 0 when empty */
  int32_t length;     /* samples, as requested */
  int32_t first_grid; /* grid size at the start, 1 .. length */
  int32_t* positions; /* ascending start samples */
  int32_t* widths;    /* samples, at least 1 */
  int32_t* signs;     /* +1 or -1 */
  float* gains;
} dvn_seq;

#ifdef __cplusplus
static_assert(sizeof(dvn_seq) == 48, "dvn_seq layout");
#else
_Static_assert(sizeof(dvn_seq) == 48, "dvn_seq layout");
#endif

/* Fills seq (whose previous arrays are not released) with a sequence whose density
 * (pulses per second) and pulse-width cap (samples) move linearly from their start to
 * their end values, and whose gains fall by 60 dB in `decay` seconds (no decay when
 * decay <= 0). The same arguments always give the same sequence. Returns 0 when at
 * least one pulse was generated, -1 otherwise. */
TG_API int32_t dvn_seq_init_varying(dvn_seq* seq, int32_t sample_rate, int32_t length,
                                    int32_t width_min, int32_t width_max, uint64_t seed,
                                    float density_start, float density_end, float decay);

/* dvn_seq_init_varying with one density from start to end. */
TG_API int32_t dvn_seq_init(dvn_seq* seq, int32_t sample_rate, int32_t length, int32_t width_min,
                            int32_t width_max, uint64_t seed, float density, float decay);

/* Releases the arrays; count becomes 0. Null and already freed records are fine. */
TG_API void dvn_seq_free(dvn_seq* seq);

TG_EXTERN_C_END

#endif
