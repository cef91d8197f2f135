// TIFF through libtiff's RGBA interface: the first page, every photometric
// interpretation that interface supports, read as stored (the library turns
// no picture; the tool applies the Orientation tag as it does a JPEG's), in
// bands of strips or tiles, only those holding the read set's rows. libtiff
// hands back colour multiplied by alpha; it is divided out again, the
// library's pictures carrying straight alpha. libtiff is opened on the
// first such file (loaded_library.hpp).
#include "decode/adapter.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "heap.hpp"
#include "loaded_library.hpp"

namespace tamsel::internal::tiff {

namespace {

#define TAMSEL_LIBTIFF_FUNCTIONS(F)                                                                \
  F(TIFFOpenOptionsAlloc)                                                                          \
  F(TIFFOpenOptionsSetErrorHandlerExtR)                                                            \
  F(TIFFOpenOptionsSetWarningHandlerExtR)                                                          \
  F(TIFFOpenOptionsFree)                                                                           \
  F(TIFFClientOpenExt)                                                                             \
  F(TIFFClose)                                                                                     \
  F(TIFFGetField)                                                                                  \
  F(TIFFGetFieldDefaulted)                                                                         \
  F(TIFFIsTiled)                                                                                   \
  F(TIFFRGBAImageOK)                                                                               \
  F(TIFFRGBAImageBegin)                                                                            \
  F(TIFFRGBAImageGet)                                                                              \
  F(TIFFRGBAImageEnd)

// The functions of libtiff this adapter calls, usable once
// library_ready(libtiff_loading) has said so.
struct Functions {
  TAMSEL_LIBTIFF_FUNCTIONS(TAMSEL_FUNCTION_SLOT)
};
constinit Functions libtiff;

const char *resolve(void *handle) {
  Functions found;
  TAMSEL_LIBTIFF_FUNCTIONS(TAMSEL_FIND_FUNCTION)
  libtiff = found;
  return nullptr;
}

constinit LoadedLibrary libtiff_loading{TAMSEL_LIBTIFF_SONAME, resolve};

bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  return size >= 4 && (std::memcmp(bytes, "II*\0", 4) == 0 || std::memcmp(bytes, "MM\0*", 4) == 0 ||
                       std::memcmp(bytes, "II+\0", 4) == 0 || std::memcmp(bytes, "MM\0+", 4) == 0);
}

// The file's bytes as libtiff's client I/O, and the first message libtiff
// gave (its messages go nowhere else).
struct Client {
  const unsigned char *bytes;
  std::size_t size;
  toff_t position = 0;
  char message[160] = {};
};

tmsize_t client_read(thandle_t handle, void *data, tmsize_t size) {
  auto &client = *static_cast<Client *>(handle);
  if (size <= 0 || client.position >= client.size) {
    return 0;
  }
  const std::size_t count = std::min(static_cast<std::size_t>(size),
                                     client.size - static_cast<std::size_t>(client.position));
  std::memcpy(data, client.bytes + client.position, count);
  client.position += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t client_write(thandle_t, void *, tmsize_t) { return 0; }

toff_t client_seek(thandle_t handle, toff_t offset, int whence) {
  auto &client = *static_cast<Client *>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) {
    base = client.position;
  } else if (whence == SEEK_END) {
    base = client.size;
  }
  if (offset > ~toff_t{0} - base) {
    return ~toff_t{0};
  }
  client.position = base + offset;
  return client.position;
}

int client_close(thandle_t) { return 0; }

toff_t client_size(thandle_t handle) { return static_cast<Client *>(handle)->size; }

// The bytes are already in memory: libtiff reads them in place.
int client_map(thandle_t handle, void **base, toff_t *size) {
  auto &client = *static_cast<Client *>(handle);
  *base = const_cast<unsigned char *>(client.bytes);
  *size = client.size;
  return 1;
}

void client_unmap(thandle_t, void *, toff_t) {}

int keep_message(TIFF *, void *user, const char *, const char *format, va_list arguments) {
  auto &client = *static_cast<Client *>(user);
  if (client.message[0] == '\0') {
    std::vsnprintf(client.message, sizeof client.message, format, arguments);
  }
  return 1;
}

int ignore_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// An open TIFF, closed with it.
struct OpenTiff {
  Client client;
  TIFF *tiff = nullptr;

  explicit OpenTiff(const EncodedSource &source) : client{source.bytes, source.size} {}
  OpenTiff(const OpenTiff &) = delete;
  OpenTiff &operator=(const OpenTiff &) = delete;
  ~OpenTiff() {
    if (tiff != nullptr) {
      libtiff.TIFFClose(tiff);
    }
  }

  const char *reason(const char *fallback) const {
    return client.message[0] != '\0' ? client.message : fallback;
  }

  bool open(const EncodedSource &source) {
    if (!library_ready(libtiff_loading)) {
      return adapter_failed(source, library_failure(libtiff_loading)) != 0;
    }
    TIFFOpenOptions *options = libtiff.TIFFOpenOptionsAlloc();
    if (options == nullptr) {
      return adapter_failed(source, "outofmem") != 0;
    }
    libtiff.TIFFOpenOptionsSetErrorHandlerExtR(options, keep_message, &client);
    libtiff.TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, &client);
    tiff = libtiff.TIFFClientOpenExt(source.name, "rm", &client, client_read, client_write,
                                     client_seek, client_close, client_size, client_map,
                                     client_unmap, options);
    libtiff.TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
      return adapter_failed(source, reason("not a readable TIFF")) != 0;
    }
    return true;
  }
};

std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// The fewest bytes of the picture's strips or tiles at the densest of its
// compression: raw samples, PackBits (128 bytes in 2), LZW (a 12-bit code
// yields at most 4096 bytes) and deflate (258 bytes in 2 bits); any other
// compression has no floor of its own.
std::int64_t fewest_bytes(TIFF *tiff, std::int64_t width, std::int64_t height) {
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  libtiff.TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  // Subsampled chroma may leave one sample a pixel.
  if (photometric == PHOTOMETRIC_YCBCR) {
    samples = 1;
  }
  const std::int64_t raw =
      height *
      ceil_div(width * std::max<std::int64_t>(bits, 1) * std::max<std::int64_t>(samples, 1), 8);
  switch (compression) {
  case COMPRESSION_NONE:
    return raw;
  case COMPRESSION_PACKBITS:
    return ceil_div(raw, 64);
  case COMPRESSION_LZW:
    return ceil_div(raw * 12, std::int64_t{4096} * 8);
  case COMPRESSION_ADOBE_DEFLATE:
  case COMPRESSION_DEFLATE:
    return ceil_div(raw, 1032);
  default:
    return fewest_bytes_unfloored(width * height);
  }
}

bool header(const EncodedSource &source, AdapterHeader &out) {
  OpenTiff file(source);
  if (!file.open(source)) {
    return false;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  libtiff.TIFFGetField(file.tiff, TIFFTAG_IMAGEWIDTH, &width);
  libtiff.TIFFGetField(file.tiff, TIFFTAG_IMAGELENGTH, &height);
  char why[1024] = {};
  if (libtiff.TIFFRGBAImageOK(file.tiff, why) == 0) {
    return adapter_failed(source, why[0] != '\0' ? why : "unsupported TIFF") != 0;
  }
  // Sides beyond an int are as refused as any beyond the side limit.
  out.width = static_cast<int>(std::min<std::uint32_t>(width, 1U << 30));
  out.height = static_cast<int>(std::min<std::uint32_t>(height, 1U << 30));
  out.fewest_bytes = fewest_bytes(file.tiff, out.width, out.height);
  return true;
}

// Colour multiplied by alpha, divided out again (rounded to nearest).
void straighten(const ReadSet &set, const RegionPixels &out) noexcept {
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    unsigned char *pixel = out.row[r];
    for (std::int64_t i = 0; i < set.packed_width; ++i, pixel += 4) {
      const unsigned alpha = pixel[3];
      if (alpha == 255) {
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        pixel[c] =
            alpha == 0
                ? 0
                : static_cast<unsigned char>(std::min(255U, (pixel[c] * 255U + alpha / 2) / alpha));
      }
    }
  }
}

// The side up to which a tile may exceed its picture.
constexpr std::uint32_t kLargestPaddedTile = 1024;

// libtiff's RGBA reader of one file, for pictures read as stored.
struct RgbaReader {
  TIFFRGBAImage image{};
  bool begun = false;

  RgbaReader() = default;
  RgbaReader(const RgbaReader &) = delete;
  RgbaReader &operator=(const RgbaReader &) = delete;
  ~RgbaReader() {
    if (begun) {
      libtiff.TIFFRGBAImageEnd(&image);
    }
  }
};

// Reads the bands of strips or tiles that hold the read set's rows, each
// only across the read set's columns, top row first. The picture is read as
// stored: an Orientation tag is the caller's to apply, as a JPEG's is.
int read_bands(OpenTiff &file, const EncodedSource &source, const ReadSet &set,
               const RegionPixels &out) {
  TIFF *tiff = file.tiff;
  const bool tiled = libtiff.TIFFIsTiled(tiff) != 0;
  std::uint32_t tile_width = 0;
  std::uint32_t band_rows = 0;
  if (tiled) {
    libtiff.TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    libtiff.TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band_rows);
    // libtiff reads a tile whole: one far larger than its picture would
    // cost gigabytes for a few pixels. Writers pad small pictures to tiles
    // of a few hundred pixels.
    if (tile_width > std::max<std::uint32_t>(kLargestPaddedTile, set.picture_width + 15) ||
        band_rows > std::max<std::uint32_t>(kLargestPaddedTile, set.picture_height + 15)) {
      return adapter_failed(source, "tile larger than its picture");
    }
  } else {
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band_rows);
  }
  band_rows = std::min<std::uint32_t>(band_rows, static_cast<std::uint32_t>(set.picture_height));
  if (band_rows == 0 || (tiled && tile_width == 0)) {
    return adapter_failed(source, "no strip or tile size");
  }
  RgbaReader reader;
  char why[1024] = {};
  if (libtiff.TIFFRGBAImageBegin(&reader.image, tiff, 1, why) == 0) {
    return adapter_failed(source, why[0] != '\0' ? why : file.reason("unsupported TIFF"));
  }
  reader.begun = true;
  reader.image.req_orientation = ORIENTATION_TOPLEFT;
  reader.image.orientation = ORIENTATION_TOPLEFT;
  // A band starts at a tile's left edge (libtiff's offset into a strip's
  // row is right for 8-bit samples only), and ends at the read set's right.
  const ReadBox box = read_box(set);
  const int left =
      tiled ? static_cast<int>(static_cast<std::uint32_t>(box.left) / tile_width * tile_width) : 0;
  const int band_width = tiled ? box.left + box.width - left : set.picture_width;
  const std::int64_t band_bytes = std::int64_t{band_width} * band_rows * 4;
  auto *band = static_cast<std::uint32_t *>(heap_alloc(static_cast<std::size_t>(band_bytes)));
  if (band == nullptr) {
    return adapter_failed(source, "outofmem");
  }
  int result = 1;
  const auto height = static_cast<std::uint32_t>(set.picture_height);
  const std::uint32_t end_row = static_cast<std::uint32_t>(box.top + box.height);
  for (std::uint32_t y = static_cast<std::uint32_t>(box.top) / band_rows * band_rows; y < end_row;
       y += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height - y);
    reader.image.row_offset = static_cast<int>(y);
    reader.image.col_offset = left;
    if (libtiff.TIFFRGBAImageGet(&reader.image, band, static_cast<std::uint32_t>(band_width),
                                 rows) == 0) {
      result = adapter_failed(source, file.reason("cannot read the picture's data"));
      break;
    }
    pack_band(DecodedBand{reinterpret_cast<const unsigned char *>(band),
                          std::ptrdiff_t{band_width} * 4, left, static_cast<int>(y), band_width,
                          static_cast<int>(rows)},
              set, out);
  }
  heap_free(band);
  return result;
}

int decode(const EncodedSource &source, const ReadSet &set, const RegionPixels &out) {
  OpenTiff file(source);
  if (!file.open(source)) {
    return 0;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  libtiff.TIFFGetField(file.tiff, TIFFTAG_IMAGEWIDTH, &width);
  libtiff.TIFFGetField(file.tiff, TIFFTAG_IMAGELENGTH, &height);
  if (width != static_cast<std::uint32_t>(set.picture_width) ||
      height != static_cast<std::uint32_t>(set.picture_height)) {
    return adapter_failed(source, "picture size differs from its header");
  }
  const int result = read_bands(file, source, set, out);
  if (result == 1) {
    straighten(set, out);
  }
  return result;
}

} // namespace

const AdapterFormat kFormat{"tiff", claims, header, decode};

} // namespace tamsel::internal::tiff
