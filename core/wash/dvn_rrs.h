/* Recursive running-sum convolver for a velvet-noise sequence: the pulses are grouped
 * by width, each group's weighted single taps are summed, and one running sum of the
 * group's width turns that sum into the group's share of the convolution. The work per
 * sample is one multiply-add per pulse plus a constant per distinct width. */
#ifndef TG_WASH_DVN_RRS_H
#define TG_WASH_DVN_RRS_H

#include <stdint.h>

#include "dsp/api.h"
#include "wash/dvn_gen.h"

TG_EXTERN_C_BEGIN

/* The pulses of one width and the running sum over their last `width` tap sums. */
typedef struct dvn_rrs_group {
  int32_t width;    /* pulse width, also the ring's length */
  int32_t count;    /* pulses of this width */
  int32_t* members; /* their indices into the sequence, ascending */
  float* ring;      /* the last `width` tap sums */
  int32_t ring_pos; /* oldest entry, replaced next */
  float sum;        /* running sum of the ring */
} dvn_rrs_group;

/* The groups of one sequence, ascending by width. It stores pulse indices, so it must
 * be rebuilt whenever its sequence is regenerated. */
typedef struct dvn_rrs {
  int32_t count; /* groups, 0 when empty */
  dvn_rrs_group* groups;
} dvn_rrs;

#ifdef __cplusplus
static_assert(sizeof(dvn_rrs_group) == 32, "dvn_rrs_group layout");
static_assert(sizeof(dvn_rrs) == 16, "dvn_rrs layout");
#else
_Static_assert(sizeof(dvn_rrs_group) == 32, "dvn_rrs_group layout");
_Static_assert(sizeof(dvn_rrs) == 16, "dvn_rrs layout");
#endif

/* Builds the groups of seq into rrs (which must not hold groups: free it first).
 * Returns 0, or -1 with rrs empty. */
TG_API int32_t dvn_rrs_init(dvn_rrs* rrs, const dvn_seq* seq);

/* One output sample. history is the caller's ring of input samples (a power of two
 * long, mask = its size - 1, longer than every pulse's end) and pos the index where
 * the current input has just been stored. Call exactly once per input sample. */
TG_API float dvn_rrs_tick(const dvn_seq* seq, dvn_rrs* rrs, const float* history, int32_t mask,
                          int32_t pos);

/* Releases every group; null and empty sets are fine. */
TG_API void dvn_rrs_free(dvn_rrs* rrs);

/* Ascending order of signed 32-bit integers for qsort. */
int cmp_int(const void* a, const void* b);

TG_EXTERN_C_END

#endif
