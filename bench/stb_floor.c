/* stb on its own, as any program would compile it: the plain heap, no
 * zero-filling, no file handling of the library's. bench_stages times it as
 * the floor under the library's decode and encode stages. Everything is
 * static here, so it cannot clash with the library's private copy. */
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"

#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

#include "stb_floor.h"

unsigned char *floor_load(const char *path, int *w, int *h) {
  int channels = 0;
  return stbi_load(path, w, h, &channels, 4);
}

void floor_free(unsigned char *pixels) { stbi_image_free(pixels); }

int floor_encode(int format, floor_sink sink, void *context, int w, int h,
                 const unsigned char *pixels) {
  switch (format) {
  case FLOOR_PNG:
    return stbi_write_png_to_func(sink, context, w, h, 4, pixels, 0);
  case FLOOR_JPEG:
    return stbi_write_jpg_to_func(sink, context, w, h, 3, pixels, 90);
  default:
    return stbi_write_bmp_to_func(sink, context, w, h, 3, pixels);
  }
}
