// Every message the library can leave in its error slot, as printf formats,
// and a matcher that tells whether a text is one of them. Shared by the fault
// and hostile-file tests and by the fuzz harness.
#pragma once

#include <cstring>
#include <initializer_list>

namespace tamsel::test {

inline constexpr const char *kCatalogue[] = {
    "square: NULL input/output",
    "aspect: NULL input/output",
    "smart: NULL input/output",
    "batch: NULL input_dir/output_dir",
    "%s: size %d out of range 1..%d",
    "aspect: ratio %d out of range 0..3",
    "cannot decode '%s': %s",
    "image too large: %dx%d",
    "image too large for its file: %dx%d in %d bytes",
    "cannot encode '%s' (check the extension)",
    "out of memory",
    "out of memory for %dx%d crop",
    "out of memory for resize",
    "out of memory for %dx%d resize",
    "batch: cannot create output dir '%s'",
    "batch: output path '%s' is not a directory",
    "batch: output dir '%s' is the input directory",
    "batch: output dir '%s' is behind another user's link",
    "batch: output dir '%s' is another user's in a shared directory",
    "batch: cannot open directory '%s'",
    "batch: no images found in '%s'",
    "batch: no files could be processed in '%s'",
};

// The messages that report a failed allocation.
inline constexpr const char *kOutOfMemory[] = {
    "cannot decode '%s': outofmem",   "out of memory",
    "out of memory for %dx%d crop",   "out of memory for resize",
    "out of memory for %dx%d resize", "cannot encode '%s' (check the extension)",
};

// True when text is what format prints for some arguments: %s stands for
// any text (possibly empty), %d for a signed decimal number.
inline bool matches_format(const char *format, const char *text) {
  while (*format != '\0') {
    if (format[0] == '%' && format[1] == 'd') {
      if (*text == '-') {
        ++text;
      }
      if (*text < '0' || *text > '9') {
        return false;
      }
      while (*text >= '0' && *text <= '9') {
        ++text;
      }
      format += 2;
    } else if (format[0] == '%' && format[1] == 's') {
      for (const char *rest = text;; ++rest) {
        if (matches_format(format + 2, rest)) {
          return true;
        }
        if (*rest == '\0') {
          return false;
        }
      }
    } else if (*format++ != *text++) {
      return false;
    }
  }
  return *text == '\0';
}

template <typename Formats> const char *matching_format(const Formats &formats, const char *text) {
  for (const char *format : formats) {
    if (matches_format(format, text)) {
      return format;
    }
  }
  return nullptr;
}

inline bool in_catalogue(const char *text) { return matching_format(kCatalogue, text) != nullptr; }

} // namespace tamsel::test
