/* Voraz engine: an infinite-sustain ambient reverb. Per channel, a feedback loop through
 * 32 slowly modulated allpass filters, a pitch-shifting shimmer, a three-band equaliser
 * and a soft clipper. C API; every function returns 0 on success and -1 on a rejected
 * call, which changes nothing. */
#ifndef TG_DRIFT_H
#define TG_DRIFT_H

#include <stddef.h>
#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

/* Settings block filled by the caller; out-of-range values are clamped by the engine,
 * non-finite float fields make tg_drift_set refuse the block. */
typedef struct tg_drift_params {
  float size;            /* 0.3 .. 1, scale of every delay length */
  float decay;           /* 0 .. 1, loop gain (1 gives 0.995) */
  float shimmer;         /* 0 .. 1, share of the pitch-shifted signal */
  int32_t shimmer_semis; /* 1 .. 36, upward shift of the shimmer */
  float modulation;      /* 0 .. 1, delay swing, 1 = +-10 % */
  float mod_rate;        /* 0.05 .. 1, 0.2 is the reference speed */
  float low_eq_db;       /* -24 .. 12, 200 Hz low shelf */
  float mid_eq_db;       /* -12 .. 12, 1 kHz peaking filter */
  float high_eq_db;      /* -24 .. 12, 4 kHz high shelf */
  float diffusion;       /* kept, read by no stage */
  float width;           /* 0 .. 1, stereo width of the reverb */
  float mix;             /* 0 .. 1, dry to wet */
} tg_drift_params;

#ifdef __cplusplus
static_assert(sizeof(tg_drift_params) == 48, "tg_drift_params layout");
static_assert(offsetof(tg_drift_params, shimmer_semis) == 12, "tg_drift_params layout");
static_assert(offsetof(tg_drift_params, mix) == 44, "tg_drift_params layout");
#else
_Static_assert(sizeof(tg_drift_params) == 48, "tg_drift_params layout");
_Static_assert(offsetof(tg_drift_params, shimmer_semis) == 12, "tg_drift_params layout");
_Static_assert(offsetof(tg_drift_params, mix) == 44, "tg_drift_params layout");
#endif

typedef struct tg_drift tg_drift;

/* Null for a sample rate or block capacity of 0 or less, or when memory runs out. */
TG_API tg_drift* tg_drift_create(int32_t sample_rate, int32_t max_frames);

/* -1 for a null pointer or any float field that is not finite; otherwise the block
 * takes effect at the next sample and the audio state is kept. */
TG_API int32_t tg_drift_set(tg_drift* engine, const tg_drift_params* params);

/* in_r null: the left input feeds both loops. out_r null: the left output carries the
 * average of the two channels. An output may be its channel's input buffer. -1 for a
 * null engine, left input or left output, or a negative frame count. */
TG_API int32_t tg_drift_process(tg_drift* engine, const float* in_l, const float* in_r,
                                float* out_l, float* out_r, int32_t frames);

/* Accepts null. */
TG_API void tg_drift_destroy(tg_drift* engine);

TG_EXTERN_C_END

#endif
