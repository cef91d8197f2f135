// The public header compiles as C++ (built as C++11, the oldest a host is
// likely to use) with the declared signatures.
#include "tamsel.h"

#include <cstring>
#include <type_traits>

static_assert(
    std::is_same<decltype(&tamsel_aspect), int (*)(const char *, const char *, int, int)>::value,
    "tamsel_aspect");
static_assert(
    std::is_same<decltype(&tamsel_batch), int (*)(const char *, const char *, int)>::value,
    "tamsel_batch");
static_assert(std::is_same<decltype(&tamsel_last_error), const char *(*)()>::value,
              "tamsel_last_error");

int main() {
  if (tamsel_square("in.png", nullptr, 16) != 0) {
    return 1;
  }
  return std::strcmp(tamsel_last_error(), "square: NULL input/output") == 0 ? 0 : 1;
}
