/*
 * Defines the two WebP function tables and their loaders. Each loader pairs a SONAME with a
 * resolver, which looks the functions up into a local table and then copies it whole into the
 * global one.
 */
#include "webp_library.hpp"

namespace tamsel::internal::webp {

namespace {

const char *resolve_libwebp(void *handle) {
  LibwebpFunctions found;
  TAMSEL_LIBWEBP_FUNCTIONS(TAMSEL_FIND_FUNCTION)
  libwebp = found;
  return nullptr;
}

const char *resolve_libwebpdemux(void *handle) {
  LibwebpdemuxFunctions found;
  TAMSEL_LIBWEBPDEMUX_FUNCTIONS(TAMSEL_FIND_FUNCTION)
  libwebpdemux = found;
  return nullptr;
}

} // namespace

constinit LibwebpFunctions libwebp;
constinit LoadedLibrary libwebp_loading{TAMSEL_LIBWEBP_SONAME, resolve_libwebp};
constinit LibwebpdemuxFunctions libwebpdemux;
constinit LoadedLibrary libwebpdemux_loading{TAMSEL_LIBWEBPDEMUX_SONAME, resolve_libwebpdemux};

} // namespace tamsel::internal::webp
