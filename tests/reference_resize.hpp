// The resampler written straight from its step-by-step definition: no tables,
// no vector code, the kernel evaluated for every tap of every sample. Slow on
// purpose; the fast resampler must give exactly its bytes.
#pragma once

#include <vector>

namespace tamsel::test {

// Resamples a src_w x src_h RGBA picture to width x height.
std::vector<unsigned char> reference_resize(const unsigned char *rgba, int src_w, int src_h,
                                            int width, int height);

} // namespace tamsel::test
