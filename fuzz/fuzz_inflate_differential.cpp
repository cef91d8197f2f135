// Differential harness for the PNG decoder's inflater: the input is a raw
// deflate stream. Whenever ISA-L inflates it to its end, stb's inflater must
// accept it too and give the same bytes (stb may accept more: it reads
// zeros past the end of its input in places). The PNG decoder relies on
// this to refuse every stream that stb refuses.
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stb_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 100000) {
    return 0;
  }
  static std::uint8_t out[1 << 22];
  int stb_bytes = 0;
  char *stb = stbi_zlib_decode_noheader_malloc(reinterpret_cast<const char *>(data),
                                               static_cast<int>(size), &stb_bytes);
  static inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_DEFLATE;
  state.next_in = const_cast<std::uint8_t *>(data);
  state.avail_in = static_cast<std::uint32_t>(size);
  state.next_out = out;
  state.avail_out = sizeof out;
  if (isal_inflate(&state) == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH) {
    if (stb == nullptr) {
      std::fprintf(stderr, "ISA-L inflated %u bytes, stb refuses: %s\n", state.total_out,
                   stbi_failure_reason());
      std::abort();
    }
    if (static_cast<std::uint32_t>(stb_bytes) != state.total_out ||
        std::memcmp(stb, out, state.total_out) != 0) {
      std::fprintf(stderr, "inflated bytes differ\n");
      std::abort();
    }
  }
  stbi_image_free(stb);
  return 0;
}
