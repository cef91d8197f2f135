/* The image codec, compiled privately into the library: built with hidden
 * visibility and never exported, so no other code in the host process can
 * change its settings, and its allocations go through the library's heap module.
 * Decoder allocations are zero-filled: some loaders do not check short reads,
 * and a truncated file must give zeros, never stale heap contents. */
#include <stddef.h>

void *tsl_codec_malloc(size_t bytes);
void *tsl_codec_realloc(void *block, size_t old_bytes, size_t new_bytes);
void tsl_codec_free(void *block);

/* The asserts guard the codec's internal invariants. A library must never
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

/* Files are written by the library itself (output_file.cpp), so the encoder
 * only produces bytes through its callback interface. */
#define STBIW_ASSERT(x) TSL_CODEC_ASSERT(x)
#define STBIW_MALLOC(bytes) tsl_codec_malloc(bytes)
#define STBIW_REALLOC_SIZED(block, old_bytes, new_bytes) tsl_codec_realloc(block, old_bytes, new_bytes)
#define STBIW_FREE(block) tsl_codec_free(block)
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

/* Temporary entry points into the codec's own JPEG arithmetic for the
 * library's JPEG decoder, until its exact kernels of its own are in. */
void tsl_jpeg_idct(unsigned char *out, int out_stride, short data[64]) { stbi__idct_simd(out, out_stride, data); }
void tsl_jpeg_ycbcr(unsigned char *out, const unsigned char *y, const unsigned char *cb, const unsigned char *cr,
                    int count) {
  stbi__YCbCr_to_RGB_simd(out, y, cb, cr, count, 4);
}
unsigned char *tsl_jpeg_resample(int kind, unsigned char *out, unsigned char *in_near, unsigned char *in_far, int w,
                                 int hs) {
  switch (kind) {
  case 0: return resample_row_1(out, in_near, in_far, w, hs);
  case 1: return stbi__resample_row_v_2(out, in_near, in_far, w, hs);
  case 2: return stbi__resample_row_h_2(out, in_near, in_far, w, hs);
  case 3: return stbi__resample_row_hv_2_simd(out, in_near, in_far, w, hs);
  default: return stbi__resample_row_generic(out, in_near, in_far, w, hs);
  }
}
unsigned char tsl_jpeg_blinn(unsigned char x, unsigned char y) { return stbi__blinn_8x8(x, y); }
