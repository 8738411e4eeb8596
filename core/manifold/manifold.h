/* Zodudazi's modal reverb and the ".mfld" preset format it reads.
 *
 * A preset lists the normal modes of a room shape: a frequency value per mode and the
 * gains from the input into each mode and from each mode to the left and right
 * outputs. The engine turns every mode into a two-pole resonator and sums them.
 *
 * All functions return 0 on success and -1 on a rejected call, and a rejected call
 * changes nothing. Calls on one engine must be serialised by the caller. */
#ifndef TG_MANIFOLD_H
#define TG_MANIFOLD_H

#include <stdint.h>

#include "dsp/api.h"

TG_EXTERN_C_BEGIN

/* The largest mode count a preset may declare; the record always has room for it. */
#define TG_MFLD_MAX_MODES 128

/* One parsed preset. A plain value: copy it freely. Entries from n_modes on are 0. */
typedef struct tg_mfld_preset {
  uint32_t domain_kind;     /* 0..6, see tools/mfld/README.md */
  uint32_t n_modes;         /* 32, 64, 96 or 128 */
  uint32_t domain_words[3]; /* opaque to the engine; the generator's mesh data */
  char name[32];            /* display name, NUL padded (not always NUL terminated) */
  float eigen[TG_MFLD_MAX_MODES];    /* proportional to each mode's frequency */
  float b_proj[TG_MFLD_MAX_MODES];   /* input -> mode */
  float c_proj_l[TG_MFLD_MAX_MODES]; /* mode -> left output */
  float c_proj_r[TG_MFLD_MAX_MODES]; /* mode -> right output */
} tg_mfld_preset;

/* Validates a file image of `size` bytes and fills `preset`. Never reads beyond `size`
 * and keeps no reference to `data`. On failure the record must not be used. */
TG_API int32_t tg_mfld_preset_parse(tg_mfld_preset* preset, const void* data, uint64_t size);

/* Reads a file of at most 65536 bytes and parses it. Leaves nothing open or allocated. */
TG_API int32_t tg_mfld_preset_load_file(tg_mfld_preset* preset, const char* path);

/* Settings; every field is checked against the range in its comment (both ends
 * included). */
typedef struct tg_manifold_params {
  float decay;       /* 0.05 .. 30 s: decay time of the low modes */
  float damp_hz;     /* 200 .. 20000 Hz: where the decay time starts to fall */
  float damp_factor; /* 0.05 .. 1.5: high/low decay-time ratio, above 1 acts as 1 */
  float size;        /* 0.25 .. 4: scale of every mode frequency */
  float predelay_ms; /* 0 .. 100 ms */
  float mix;         /* 0 .. 1: wet share */
  float width;       /* 0 .. 1: stereo width of the wet signal */
  float mod;         /* 0 .. 1: depth of the chaotic wet-level modulation */
  float drive_db;    /* -24 .. 24 dB into the modes */
} tg_manifold_params;

typedef struct tg_manifold tg_manifold;

/* Null when the rate is not positive, the capacity is not a positive multiple of 8,
 * or memory runs out. The new engine holds the default settings and no preset. */
TG_API tg_manifold* tg_manifold_create(int32_t sample_rate, int32_t max_frames);
TG_API int32_t tg_manifold_set(tg_manifold* engine, const tg_manifold_params* params);
/* A successful load silences the modes and retunes them; a failed one changes nothing. */
TG_API int32_t tg_manifold_load_preset(tg_manifold* engine, const char* path);
TG_API int32_t tg_manifold_load_preset_buf(tg_manifold* engine, const void* data, uint64_t size);
/* frames: a multiple of 8, 1..max_frames. An output may be its channel's input buffer;
 * in_r and out_r may be null. Fails without a preset. */
TG_API int32_t tg_manifold_process(tg_manifold* engine, const float* in_l, const float* in_r,
                                   float* out_l, float* out_r, int32_t frames);
/* The active preset's name, NUL terminated and at most 32 characters; "" without one.
 * Valid until the next successful load or destroy. */
TG_API const char* tg_manifold_preset_name(const tg_manifold* engine);
/* The active preset's mode count; 0 without one. */
TG_API uint32_t tg_manifold_n_modes(const tg_manifold* engine);
TG_API void tg_manifold_destroy(tg_manifold* engine);

/* Not exported: the plug-in's own process entry. Same as tg_manifold_process but any
 * frame count from 1 to max_frames, so a host block of any length goes through the
 * reverb whole. */
int32_t tg_manifold_process_frames(tg_manifold* engine, const float* in_l, const float* in_r,
                                   float* out_l, float* out_r, int32_t frames);

TG_EXTERN_C_END

#endif
