// libwebp, which both the WebP decoder and the encoder call, and
// libwebpdemux, which only an animation needs: each opened on its first use
// (loaded_library.hpp). The header's inline entry points pass the ABI version
// the build was compiled against to their library's "Internal" functions;
// the callers here do the same through the tables.
#pragma once

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "loaded_library.hpp"

namespace tamsel::internal::webp {

#define TAMSEL_LIBWEBP_FUNCTIONS(F)                                                                \
  F(WebPGetFeaturesInternal)                                                                       \
  F(WebPInitDecoderConfigInternal)                                                                 \
  F(WebPDecode)                                                                                    \
  F(WebPFreeDecBuffer)                                                                             \
  F(WebPConfigInitInternal)                                                                        \
  F(WebPPictureInitInternal)                                                                       \
  F(WebPPictureImportRGBA)                                                                         \
  F(WebPEncode)                                                                                    \
  F(WebPPictureFree)

#define TAMSEL_LIBWEBPDEMUX_FUNCTIONS(F)                                                           \
  F(WebPAnimDecoderOptionsInitInternal)                                                            \
  F(WebPAnimDecoderNewInternal)                                                                    \
  F(WebPAnimDecoderGetInfo)                                                                        \
  F(WebPAnimDecoderGetNext)                                                                        \
  F(WebPAnimDecoderDelete)

struct LibwebpFunctions {
  TAMSEL_LIBWEBP_FUNCTIONS(TAMSEL_FUNCTION_SLOT)
};
struct LibwebpdemuxFunctions {
  TAMSEL_LIBWEBPDEMUX_FUNCTIONS(TAMSEL_FUNCTION_SLOT)
};

// Each table is usable once library_ready has said so of its loading.
extern LibwebpFunctions libwebp;
extern LoadedLibrary libwebp_loading;
extern LibwebpdemuxFunctions libwebpdemux;
extern LoadedLibrary libwebpdemux_loading;

} // namespace tamsel::internal::webp
