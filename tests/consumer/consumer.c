/* A host program built against an installed tamsel: writes a small PPM
 * picture to IN and makes a 3x3 thumbnail of it at OUT. */
#include <stdio.h>

#include <tamsel.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer IN.ppm OUT.png\n");
    return 2;
  }
  FILE *picture = fopen(argv[1], "wb");
  if (picture == NULL) {
    perror(argv[1]);
    return 1;
  }
  fprintf(picture, "P6\n8 6\n255\n");
  for (int i = 0; i < 8 * 6; ++i) {
    fputc(i * 5, picture);
    fputc(255 - i * 5, picture);
    fputc(i % 8 * 30, picture);
  }
  if (fclose(picture) != 0) {
    perror(argv[1]);
    return 1;
  }
  if (!tamsel_square(argv[1], argv[2], 3)) {
    fprintf(stderr, "consumer: %s\n", tamsel_last_error());
    return 1;
  }
  return 0;
}
