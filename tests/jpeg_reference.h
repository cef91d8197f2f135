/* stb's own JPEG kernels, reached through a test-only copy
 * of stb (its functions are static there), so the library's kernels can
 * be compared with them directly. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The SSE2 inverse DCT of one block (any alignment of data). */
void tsl_ref_idct_simd(uint8_t *out, int out_stride, const int16_t data[64]);

/* The upsamplers: 0 none, 1 v2, 2 h2, 3 hv2 (SSE2 form), 4 generic; and the
 * one the decoder picks for factors hs, vs. Returns the row. */
const uint8_t *tsl_ref_upsample(int which, uint8_t *out, const uint8_t *in_near,
                                const uint8_t *in_far, int w, int hs);
const uint8_t *tsl_ref_upsample_for(int hs, int vs, uint8_t *out, const uint8_t *in_near,
                                    const uint8_t *in_far, int w);

/* YCbCr to RGBA (step 4): the SSE2 form with its scalar tail, and the scalar form. */
void tsl_ref_ycbcr_simd(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                        int count);
void tsl_ref_ycbcr_row(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                       int count);

/* The rounded product x * y / 255 used for CMYK. */
uint8_t tsl_ref_blinn(uint8_t x, uint8_t y);

#ifdef __cplusplus
}
#endif
