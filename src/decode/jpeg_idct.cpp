// The choice between the inverse DCT's forms: the pair on AVX2
// (jpeg_idct_avx2.cpp), or one block after the other on SSE2
// (jpeg_idct_sse2.cpp). Both give idct_block's bytes.
#include "cpu.hpp"
#include "decode/jpeg_kernels.hpp"
#include "decode/jpeg_kernels_avx2.hpp"

namespace tamsel::internal::jpeg {

void idct_block_pair(cpu::Isa isa, std::uint8_t *out_a, std::uint8_t *out_b, int out_stride,
                     const std::int16_t a[64], const std::int16_t b[64]) noexcept {
  if (cpu::has(isa, cpu::Isa::avx2)) {
    avx2::idct_block_pair(out_a, out_b, out_stride, a, b);
    return;
  }
  idct_block(out_a, out_stride, a);
  idct_block(out_b, out_stride, b);
}

} // namespace tamsel::internal::jpeg
