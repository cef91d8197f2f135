/* A private copy of stb for the JPEG kernel tests: everything static,
 * with the library's stb SIMD settings (the defaults: SSE2 on x86-64), so
 * its symbols cannot meet the library's. */
#include "jpeg_reference.h"

#include <string.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_ASSERT(x) ((void)0)
#include "stb_image.h"

#ifndef STBI_SSE2
#error "the library's stb uses its SSE2 kernels on this target; so must this copy"
#endif

void tsl_ref_idct_simd(uint8_t *out, int out_stride, const int16_t data[64]) {
  STBI_SIMD_ALIGN(short, aligned[64]);
  /* The transform loads its input aligned; a copy only when it is not, so a
   * benchmark of aligned blocks times the transform alone. */
  if ((uintptr_t)data % 16 == 0) {
    stbi__idct_simd(out, out_stride, (short *)data);
    return;
  }
  memcpy(aligned, data, sizeof aligned);
  stbi__idct_simd(out, out_stride, aligned);
}

const uint8_t *tsl_ref_upsample(int which, uint8_t *out, const uint8_t *in_near,
                                const uint8_t *in_far, int w, int hs) {
  stbi_uc *near_row = (stbi_uc *)in_near;
  stbi_uc *far_row = (stbi_uc *)in_far;
  switch (which) {
  case 0: return resample_row_1(out, near_row, far_row, w, hs);
  case 1: return stbi__resample_row_v_2(out, near_row, far_row, w, hs);
  case 2: return stbi__resample_row_h_2(out, near_row, far_row, w, hs);
  case 3: return stbi__resample_row_hv_2_simd(out, near_row, far_row, w, hs);
  default: return stbi__resample_row_generic(out, near_row, far_row, w, hs);
  }
}

/* The decoder's own choice, as its image loader makes it. */
const uint8_t *tsl_ref_upsample_for(int hs, int vs, uint8_t *out, const uint8_t *in_near,
                                    const uint8_t *in_far, int w) {
  int which;
  if (hs == 1 && vs == 1) which = 0;
  else if (hs == 1 && vs == 2) which = 1;
  else if (hs == 2 && vs == 1) which = 2;
  else if (hs == 2 && vs == 2) which = 3;
  else which = 4;
  return tsl_ref_upsample(which, out, in_near, in_far, w, hs);
}

void tsl_ref_ycbcr_simd(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                        int count) {
  stbi__YCbCr_to_RGB_simd(out, y, cb, cr, count, 4);
}

void tsl_ref_ycbcr_row(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                       int count) {
  stbi__YCbCr_to_RGB_row(out, y, cb, cr, count, 4);
}

uint8_t tsl_ref_blinn(uint8_t x, uint8_t y) { return stbi__blinn_8x8(x, y); }
