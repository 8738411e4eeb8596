/* The Vudav engine: drive, sampler stage, ladder filter and a linear dry/wet mix. */
#ifndef TG_GRAIN_COLOR_H
#define TG_GRAIN_COLOR_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

typedef struct tg_color_params {
  int32_t bits;    /* 8 to 16 */
  float sp_rate;   /* 22050 to 48000 Hz, before the pitch factor */
  float cutoff;    /* 20 to 20000 Hz */
  float resonance; /* 0 to 1 */
  float drive_db;  /* 0 to 24 */
  float mix;       /* 0 to 1 */
  float pitch;     /* 0.5 to 2 */
} tg_color_params;

typedef struct tg_color tg_color;

TG_API tg_color* tg_color_create(int32_t sample_rate, int32_t max_frames);
TG_API int tg_color_set(tg_color* h, const tg_color_params* p);
TG_API int tg_color_process(tg_color* h, const float* in_l, const float* in_r, float* out_l,
                            float* out_r, int32_t n);
TG_API void tg_color_destroy(tg_color* h);

TG_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(tg_color_params) == 28, "tg_color_params layout");
#endif

#endif
