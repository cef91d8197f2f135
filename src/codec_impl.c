/* The image codec, compiled privately into the library: built with hidden
 * visibility and never exported, so no other code in the host process can
 * change its settings, and its allocations go through the library's heap module.
 * Decoder allocations are zero-filled: some loaders do not check short reads,
 * and a truncated file must give zeros, never stale heap contents. */
#include <stddef.h>

void *tsl_codec_malloc(size_t bytes);
void *tsl_codec_realloc(void *block, size_t old_bytes, size_t new_bytes);
void tsl_codec_free(void *block);

/* The asserts guard stb's internal invariants. A library must never
 * abort its host, so they are out of every build but the fuzzer's, where a
 * broken invariant is exactly what the run is looking for (and NDEBUG must
 * not silence it). */
#if defined(TAMSEL_CODEC_ASSERTS)
#include <stdlib.h>
#define TSL_CODEC_ASSERT(x) ((x) ? (void)0 : abort())
#else
#define TSL_CODEC_ASSERT(x) ((void)0)
#endif
#define STBI_ASSERT(x) TSL_CODEC_ASSERT(x)
#define STBI_MALLOC(bytes) tsl_codec_malloc(bytes)
#define STBI_REALLOC_SIZED(block, old_bytes, new_bytes) tsl_codec_realloc(block, old_bytes, new_bytes)
#define STBI_FREE(block) tsl_codec_free(block)
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

/* The decoder keeps the reason for its last failure on the thread, and some
 * of its failures give none: cleared before every call, such a failure reads
 * as no reason instead of whatever an earlier call (or an earlier format's
 * test within the header probe) left there. */
void tsl_codec_clear_failure_reason(void) { stbi__g_failure_reason = NULL; }

/* Files are written by the library itself (output_file.cpp), so the encoder
 * only produces bytes through its callback interface. */
#define STBIW_ASSERT(x) TSL_CODEC_ASSERT(x)
#define STBIW_MALLOC(bytes) tsl_codec_malloc(bytes)
#define STBIW_REALLOC_SIZED(block, old_bytes, new_bytes) tsl_codec_realloc(block, old_bytes, new_bytes)
#define STBIW_FREE(block) tsl_codec_free(block)
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

