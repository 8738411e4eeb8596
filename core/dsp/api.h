/* Marks the functions an engine exports from its plug-in library. Everything else is
 * built with hidden visibility, and each plug-in's version script lists exactly the
 * functions it may export. */
#ifndef TG_DSP_API_H
#define TG_DSP_API_H

#define TG_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TG_EXTERN_C_BEGIN extern "C" {
#define TG_EXTERN_C_END }
#else
#define TG_EXTERN_C_BEGIN
#define TG_EXTERN_C_END
#endif

#endif
