/* The ladder filter: four saturating one-pole stages with a saturating resonance loop.
 * The owner embeds the record. */
#ifndef TG_GRAIN_SSM2044_H
#define TG_GRAIN_SSM2044_H

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

typedef struct ssm2044 {
  float stage[4]; /* stage[3] is the filter output */
  float g;        /* per-stage integration coefficient, at most 0.95 */
  float k;        /* resonance feedback, 0 to 4 */
  float sample_rate;
} ssm2044;

TG_API void ssm2044_init(ssm2044* f, float sample_rate);
TG_API void ssm2044_set(ssm2044* f, float cutoff, float resonance);
TG_API float ssm2044_tick(ssm2044* f, float x);
TG_API void ssm2044_reset(ssm2044* f);

TG_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(ssm2044) == 28, "ssm2044 layout");
#endif

#endif
