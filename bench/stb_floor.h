/* Plain stb, which bench_stages measures as the floor (stb_floor.c). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { FLOOR_PNG = 0, FLOOR_JPEG = 1, FLOOR_BMP = 2 };
typedef void (*floor_sink)(void *context, void *data, int size);

/* stbi_load asking for 4 channels, with the plain heap. */
unsigned char *floor_load(const char *path, int *w, int *h);
void floor_free(unsigned char *pixels);
/* PNG takes RGBA, JPEG (quality 90) and BMP take RGB. */
int floor_encode(int format, floor_sink sink, void *context, int w, int h,
                 const unsigned char *pixels);

#ifdef __cplusplus
}
#endif
