// Square thumbnails of every image file of a directory.
#include "tamsel.h"

#include "error.hpp"
#include "operations.hpp"

using namespace tamsel::internal;

extern "C" TAMSEL_API int tamsel_batch(const char *input_dir, const char *output_dir, int size) {
  if (input_dir == nullptr || output_dir == nullptr) {
    set_err("batch: NULL input_dir/output_dir");
    return 0;
  }
  if (!size_in_range(size)) {
    set_size_err("batch", size);
    return 0;
  }
  set_err("batch: not implemented yet");
  return 0;
}
