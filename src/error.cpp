#include "error.hpp"

#include <cstdarg>
#include <cstdio>

#include "tamsel.h"

namespace tamsel::internal {
namespace {
// Zero-filled at load time, so it reads as the empty string before any call.
char s_err[kErrorCapacity];
} // namespace

const char *set_err(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf cuts silently and always terminates; the length is not needed.
  std::vsnprintf(s_err, sizeof s_err, format, args);
  va_end(args);
  return s_err;
}

void clear_err() noexcept { s_err[0] = '\0'; }

const char *err_text() noexcept { return s_err; }

} // namespace tamsel::internal

extern "C" {

TAMSEL_API int tamsel_init(void) TAMSEL_NOEXCEPT {
  tamsel::internal::clear_err();
  return 1;
}

TAMSEL_API void tamsel_cleanup(void) TAMSEL_NOEXCEPT { tamsel::internal::clear_err(); }

TAMSEL_API const char *tamsel_last_error(void) TAMSEL_NOEXCEPT {
  return tamsel::internal::err_text();
}

} // extern "C"
