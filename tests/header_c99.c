/* The public header compiles as strict C99 and is usable from C. */
#include <string.h>

#include "tamsel.h"

#if TAMSEL_VERSION_MAJOR != 1
#error "unexpected TAMSEL_VERSION_MAJOR"
#endif

int main(void) {
  if (tamsel_init() != 1 || strcmp(tamsel_last_error(), "") != 0) {
    return 1;
  }
  if (tamsel_square(NULL, "out.png", 16) != 0 ||
      strcmp(tamsel_last_error(), "square: NULL input/output") != 0) {
    return 1;
  }
  tamsel_cleanup();
  return strcmp(tamsel_last_error(), "") == 0 ? 0 : 1;
}
