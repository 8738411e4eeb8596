/* Revez: an oversampled, anti-aliased harmonic saturator (the bloom engine).
 *
 * Three transfer curves run at twice the sample rate with second-order antiderivative
 * anti-aliasing, in one band or in three Linkwitz-Riley bands, with presence, bias,
 * level compensation, DC blocking, makeup gain and a linear dry/wet mix.
 *
 * Functions return 0 on success and -1 when they reject a call, changing nothing. */
#ifndef TG_BLOOM_H
#define TG_BLOOM_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

/* The settings block the caller fills. Only non-finite float fields are rejected;
 * everything else is clamped to its working range. */
typedef struct tg_bloom_params {
  int32_t voicing;  /* 0 Tube, 1 Tape, 2 Transformer */
  int32_t mode;     /* 0 single-band, 1 three-band */
  float drive;      /* 0..1, gain 1 to 10 */
  float presence;   /* -1..1: towards the Tube (negative) or Transformer curve */
  float bias;       /* -1..1, scaled by drive */
  float low_drive;  /* 0..1, share of the drive for each band in three-band mode */
  float mid_drive;
  float high_drive;
  float low_cross;  /* Hz, 80..500 */
  float high_cross; /* Hz, 1500..6000, and at most 0.45 of the sample rate */
  float makeup_db;  /* -24..24 */
  float mix;        /* 0 dry .. 1 wet */
} tg_bloom_params;

#ifdef __cplusplus
static_assert(sizeof(tg_bloom_params) == 48, "tg_bloom_params is 48 bytes");
#else
_Static_assert(sizeof(tg_bloom_params) == 48, "tg_bloom_params is 48 bytes");
#endif

typedef struct tg_bloom tg_bloom;

/* Null for a sample rate or frame count that is not positive, or out of memory. */
TG_API tg_bloom* tg_bloom_create(int32_t sample_rate, int32_t max_frames);
TG_API int32_t tg_bloom_set(tg_bloom* engine, const tg_bloom_params* settings);
/* in_r null: the left input feeds both channels. out_r null: the right channel is
 * computed but not written. Outputs may be the inputs. Any frame count >= 0. */
TG_API int32_t tg_bloom_process(tg_bloom* engine, const float* in_l, const float* in_r,
                                float* out_l, float* out_r, int32_t frames);
TG_API void tg_bloom_destroy(tg_bloom* engine);

TG_EXTERN_C_END

#endif
