/* A host program that defines its own tamsel_square. The batch must convert
 * through the library's own operation: a host symbol of the same name must
 * not take over the batch's conversions. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tamsel.h"

static int host_square_calls = 0;

int tamsel_square(const char *input, const char *output, int size) {
  (void)input;
  (void)output;
  (void)size;
  ++host_square_calls;
  return 0;
}

/* A 2x2 24-bit BMP, bottom-up rows padded to four bytes. */
static int write_bmp(const char *path) {
  static const unsigned char file[70] = {
      'B', 'M', 70,  0,   0,   0,   0, 0, 0, 0, 54, 0, 0, 0, /* file header */
      40,  0,   0,   0,   2,   0,   0, 0, 2, 0, 0,  0, 1, 0, 24, 0, 0, 0, 0, 0,
      16,  0,   0,   0,   0,   0,   0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0, /* info header */
      0,   0,   255, 0,   255, 0,   0, 0, /* red, green, padding */
      255, 0,   0,   255, 255, 255, 0, 0  /* blue, white, padding */
  };
  FILE *out = fopen(path, "wb");
  if (out == NULL) {
    return 0;
  }
  const int ok = fwrite(file, 1, sizeof file, out) == sizeof file;
  return fclose(out) == 0 && ok;
}

int main(void) {
  char root[] = "/tmp/tamsel-host-XXXXXX";
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  char input[64], output[64], source[80], thumbnail[80];
  snprintf(input, sizeof input, "%s/in", root);
  snprintf(output, sizeof output, "%s/out", root);
  snprintf(source, sizeof source, "%s/picture.bmp", input);
  snprintf(thumbnail, sizeof thumbnail, "%s/picture.bmp", output);
  if (mkdir(input, 0700) != 0 || !write_bmp(source)) {
    perror("fixture");
    return 2;
  }
  const int converted = tamsel_batch(input, output, 4);
  struct stat info;
  const int written = stat(thumbnail, &info) == 0 && info.st_size > 0;
  remove(thumbnail);
  remove(output);
  remove(source);
  remove(input);
  remove(root);
  if (host_square_calls != 0) {
    fprintf(stderr, "the batch called the host's tamsel_square %d times\n", host_square_calls);
    return 1;
  }
  if (converted != 1 || !written) {
    fprintf(stderr, "batch returned %d (%s), thumbnail %s\n", converted, tamsel_last_error(),
            written ? "written" : "missing");
    return 1;
  }
  printf("ok: the batch converted through the library's own operation\n");
  return 0;
}
