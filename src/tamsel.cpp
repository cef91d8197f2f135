// The exported single-file operations.
#include "tamsel.h"

#include "error.hpp"
#include "operation.hpp"

namespace {

using namespace tamsel::internal;

// A thumbnail of the centred num:den crop of the file at input, written to
// output in the format its extension names.
int centred_job(const char *input, const char *output, int size, int num, int den) {
  // size is the output width, and ratio_height derives the height from it and num:den. The rule
  // stays at Job's default; tamsel_smart is the caller that sets another.
  Job job;
  job.source.name = input;
  job.source.path = input;
  job.num = num;
  job.den = den;
  job.width = size;
  job.height = ratio_height(size, num, den);
  job.destination.path = output;
  return run_operation(job);
}

} // namespace

extern "C" {

TAMSEL_API int tamsel_square(const char *input, const char *output, int size) TAMSEL_NOEXCEPT {
  if (!arguments_valid("square", input, output, "input/output", size)) {
    return 0;
  }
  return centred_job(input, output, size, 1, 1);
}

TAMSEL_API int tamsel_aspect(const char *input, const char *output, int size,
                             int ratio) TAMSEL_NOEXCEPT {
  if (!arguments_valid("aspect", input, output, "input/output", size)) {
    return 0;
  }
  // ratio indexes kAspectNum and kAspectDen below, so it must be rejected before either table is
  // read; 0 and 3 are the first and last valid entries.
  if (ratio < 0 || ratio > 3) {
    set_err("aspect: ratio %d out of range 0..3", ratio);
    return 0;
  }
  return centred_job(input, output, size, kAspectNum[ratio], kAspectDen[ratio]);
}

TAMSEL_API int tamsel_smart(const char *input, const char *output, int width,
                            int height) TAMSEL_NOEXCEPT {
  if (!arguments_valid("smart", input, output, "input/output", width)) {
    return 0;
  }
  // arguments_valid was given the width alone, so the height needs its own check here, with its
  // own message carrying the rejected value.
  if (!size_in_range(height)) {
    set_size_err("smart", height);
    return 0;
  }
  Job job;
  job.source.name = input;
  job.source.path = input;
  // The region comes from this rule rather than from a ratio, so num and den keep their defaults
  // and width and height are independent of each other.
  job.rule = RegionRule::salient;
  job.width = width;
  job.height = height;
  job.destination.path = output;
  return run_operation(job);
}

} // extern "C"
