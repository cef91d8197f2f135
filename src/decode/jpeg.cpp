#include "decode/jpeg.hpp"

namespace tamsel::internal::jpeg {

// Until the decoder lands every file takes the reference path.
FastDecodeResult decode(const unsigned char *, std::size_t, const ReadSet &,
                        const RegionPixels &) noexcept {
  return {false, "not built yet"};
}

} // namespace tamsel::internal::jpeg
