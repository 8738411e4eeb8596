/* Roza engine: a reverb made of two long Dark Velvet Noise sequences, one per wet
 * channel, convolved with the mono sum of the input. The pulse gains carry the decay
 * and the growing pulse widths the darkening of the tail. Each sequence's output is
 * scaled by 1 / sqrt(sum over its pulses of width x gain^2), so that its impulse
 * response has unit energy and the wet level of noise matches the input's whatever
 * the settings. A width control blends the right wet channel towards the left one and
 * a dry/wet mix forms the output. The sequences themselves (dvn_seq_*) keep their
 * unscaled gains. */
#ifndef TG_WASH_DVN_H
#define TG_WASH_DVN_H

#include <stdint.h>

#include "dsp/api.h"
#include "wash/dvn_gen.h"

TG_EXTERN_C_BEGIN

/* Settings; the engine accepts each field within the range given (both ends included). */
typedef struct tg_dvn_params {
  float decay;    /* 0.05 .. 10 s until the pulse gains have fallen by 60 dB */
  float density;  /* 100 .. 8000 pulses per second at the start of the sequences */
  float darkness; /* 0 .. 1: how much the pulses thin out and widen along the tail */
  float mix;      /* 0 .. 1: wet share of the output */
  float width;    /* 0 .. 1: 0 both wet channels use the left sequence, 1 each its own */
  uint64_t seed;  /* seed of the left sequence; 0 stands for 0xD0DEC0FFEE000002 */
} tg_dvn_params;

#ifdef __cplusplus
static_assert(sizeof(tg_dvn_params) == 32, "tg_dvn_params layout");
#else
_Static_assert(sizeof(tg_dvn_params) == 32, "tg_dvn_params layout");
#endif

typedef struct tg_dvn tg_dvn;

/* A new engine with the default settings, or null when sample_rate is not positive,
 * max_frames is not a positive multiple of 8, or memory runs out. */
TG_API tg_dvn* tg_dvn_create(int32_t sample_rate, int32_t max_frames);

/* 0 when accepted, -1 for a null argument, a field out of range or a failure while
 * building the new sequences; a rejected set leaves the engine exactly as it was.
 * A set that changes decay, density, darkness or seed regenerates the sequences and
 * restarts the reverb from silence (it allocates); one that changes only mix and width
 * just stores them. */
TG_API int32_t tg_dvn_set(tg_dvn* engine, const tg_dvn_params* params);

/* One block; in_r and out_r may be null, outputs may alias their inputs. frames must be
 * a multiple of 8 from 8 to the capacity given to create. 0 on success, -1 (nothing
 * written) otherwise. */
TG_API int32_t tg_dvn_process(tg_dvn* engine, const float* in_l, const float* in_r, float* out_l,
                              float* out_r, int32_t frames);

/* Non-zero selects the running-sum method, 0 the direct one (the default). Returns the
 * previous selection, or -1 for a null engine. */
TG_API int32_t tg_dvn_use_rrs(tg_dvn* engine, int32_t flag);

/* Releases the engine and everything it owns; null is ignored. */
TG_API void tg_dvn_destroy(tg_dvn* engine);

/* Not exported: tg_dvn_process for any frame count from 1 to the capacity. The plug-in
 * uses it so that blocks that are not multiples of 8 are processed whole. */
int32_t tg_dvn_process_frames(tg_dvn* engine, const float* in_l, const float* in_r, float* out_l,
                              float* out_r, int32_t frames);

/* Not exported, for tests: the sequence of channel 0 (left) or 1 (right), and the
 * number of entries in the input history. */
const dvn_seq* tg_dvn_sequence(const tg_dvn* engine, int32_t channel);
int32_t tg_dvn_history_size(const tg_dvn* engine);

TG_EXTERN_C_END

#endif
