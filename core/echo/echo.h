/* Daro's tape echo engine: one record head, up to three playback heads with wow and
 * flutter, and a repeat path through tape saturation, pre-emphasis and a darkening
 * low-pass back onto the tape. C interface; the engine record is opaque. */
#ifndef TG_ECHO_ECHO_H
#define TG_ECHO_ECHO_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

/* Settings block, filled by the caller and validated by tg_echo_set. */
typedef struct tg_echo_params {
  float time_ms;      /* delay of the first (longest) head, milliseconds */
  float feedback;     /* repeat gain; above 1 only while saturation is engaged */
  float mix;          /* 0 dry .. 1 wet */
  int32_t heads;      /* playback heads in use, 1..3 */
  float head_spacing; /* delay ratio between neighbouring heads */
  float wow_rate;     /* Hz */
  float wow_depth;    /* 1 = 4 ms */
  float flutter;      /* 1 = 1 ms before smoothing */
  float tape_age;     /* darkening of the repeats, 0..1 */
  float saturation;   /* 0..1 */
  float width;        /* stereo spread of the heads, 0..1 */
} tg_echo_params;

#ifdef __cplusplus
static_assert(sizeof(tg_echo_params) == 44, "tg_echo_params layout");
#else
_Static_assert(sizeof(tg_echo_params) == 44, "tg_echo_params layout");
#endif

typedef struct tg_echo tg_echo;

/* Null for a non-positive sample rate or block capacity, or when memory runs out. */
TG_API tg_echo* tg_echo_create(int32_t sample_rate, int32_t max_frames);

/* 0 when accepted; -1 for a null argument or any non-finite float field, and then
 * nothing changes. */
TG_API int32_t tg_echo_set(tg_echo* e, const tg_echo_params* p);

/* in_r null feeds the left input to both tapes; out_r null writes only the left output.
 * An output may alias the input of its channel. 0 on success, -1 on a bad argument. */
TG_API int32_t tg_echo_process(tg_echo* e, const float* in_l, const float* in_r,
                               float* out_l, float* out_r, int32_t n);

/* Accepts null. */
TG_API void tg_echo_destroy(tg_echo* e);

TG_EXTERN_C_END

#endif
