// HEIF and AVIF through libheif: the primary image with its alpha, turned
// and mirrored as its irot and imir properties say (libheif applies them;
// the header's size is the one after them). libheif decodes the whole
// picture, from which the read set is copied. libheif is opened on the
// first such file (loaded_library.hpp).
#include "decode/adapter.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <libheif/heif.h>

#include "loaded_library.hpp"

namespace tamsel::internal::heif {

namespace {

#define TAMSEL_LIBHEIF_FUNCTIONS(F)                                                                \
  F(heif_context_alloc)                                                                            \
  F(heif_context_free)                                                                             \
  F(heif_context_set_maximum_image_size_limit)                                                     \
  F(heif_context_set_max_decoding_threads)                                                         \
  F(heif_context_read_from_memory_without_copy)                                                    \
  F(heif_context_get_primary_image_handle)                                                         \
  F(heif_image_handle_get_width)                                                                   \
  F(heif_image_handle_get_height)                                                                  \
  F(heif_image_handle_get_luma_bits_per_pixel)                                                     \
  F(heif_image_handle_release)                                                                     \
  F(heif_decoding_options_alloc)                                                                   \
  F(heif_decoding_options_free)                                                                    \
  F(heif_decode_image)                                                                             \
  F(heif_image_get_width)                                                                          \
  F(heif_image_get_height)                                                                         \
  F(heif_image_get_plane_readonly)                                                                 \
  F(heif_image_get_bits_per_pixel_range)                                                           \
  F(heif_image_release)

// The functions of libheif this adapter calls, usable once
// library_ready(libheif_loading) has said so.
struct Functions {
  TAMSEL_LIBHEIF_FUNCTIONS(TAMSEL_FUNCTION_SLOT)
};
constinit Functions libheif;

const char *resolve(void *handle) {
  Functions found;
  TAMSEL_LIBHEIF_FUNCTIONS(TAMSEL_FIND_FUNCTION)
  libheif = found;
  return nullptr;
}

constinit LoadedLibrary libheif_loading{TAMSEL_LIBHEIF_SONAME, resolve};

// An ISO media file whose ftyp box names a HEIF or AVIF brand, as its major
// brand or among the first compatible ones.
bool claims(const unsigned char *bytes, std::size_t size) noexcept {
  static constexpr std::array<std::string_view, 10> kBrands{"heic", "heix", "heim", "heis", "hevc",
                                                            "hevx", "mif1", "msf1", "avif", "avis"};
  if (size < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) {
    return false;
  }
  const std::size_t box = std::size_t{bytes[0]} << 24 | std::size_t{bytes[1]} << 16 |
                          std::size_t{bytes[2]} << 8 | bytes[3];
  const std::size_t end = std::min(std::min(box, size), std::size_t{64});
  for (std::size_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) {
      continue; // the minor version
    }
    const std::string_view brand(reinterpret_cast<const char *>(bytes + at), 4);
    if (std::find(kBrands.begin(), kBrands.end(), brand) != kBrands.end()) {
      return true;
    }
  }
  return false;
}

// The context, the primary image's handle and the decoded image of a file,
// released together.
struct Decoding {
  heif_context *context = nullptr;
  heif_image_handle *handle = nullptr;
  heif_image *image = nullptr;

  Decoding() = default;
  Decoding(const Decoding &) = delete;
  Decoding &operator=(const Decoding &) = delete;
  ~Decoding() {
    if (context != nullptr) {
      libheif.heif_image_release(image);
      libheif.heif_image_handle_release(handle);
      libheif.heif_context_free(context);
    }
  }

  // Reads the file and finds its primary image; false with the message.
  bool open(const EncodedSource &source) {
    if (!library_ready(libheif_loading)) {
      return adapter_failed(source, library_failure(libheif_loading)) != 0;
    }
    context = libheif.heif_context_alloc();
    if (context == nullptr) {
      return adapter_failed(source, "outofmem") != 0;
    }
    libheif.heif_context_set_maximum_image_size_limit(context, kMaxSourceSide);
    // The library starts no threads: a grid's tiles are decoded in turn.
    libheif.heif_context_set_max_decoding_threads(context, 0);
    heif_error error = libheif.heif_context_read_from_memory_without_copy(context, source.bytes,
                                                                          source.size, nullptr);
    if (error.code == heif_error_Ok) {
      error = libheif.heif_context_get_primary_image_handle(context, &handle);
    }
    if (error.code != heif_error_Ok) {
      return adapter_failed(source, error.message) != 0;
    }
    return true;
  }
};

bool header(const EncodedSource &source, AdapterHeader &out) {
  Decoding decoding;
  if (!decoding.open(source)) {
    return false;
  }
  out.width = libheif.heif_image_handle_get_width(decoding.handle);
  out.height = libheif.heif_image_handle_get_height(decoding.handle);
  // HEVC and AV1 code a block that repeats its neighbour in a fraction of a
  // bit, and a grid may repeat one tile's data: no floor of their own.
  out.fewest_bytes = fewest_bytes_unfloored(std::int64_t{out.width} * out.height);
  return true;
}

// Samples of more than 8 bits keep their high byte, as stb does with a
// 16-bit PNG: the top 8 of the sample's bits.
void reduce_to_8_bits(const unsigned char *samples, unsigned char *rgba, int width,
                      int bits) noexcept {
  const int shift = bits - 8;
  for (std::ptrdiff_t i = 0; i < std::ptrdiff_t{width} * 4; ++i) {
    const unsigned value = samples[2 * i] | unsigned{samples[2 * i + 1]} << 8;
    rgba[i] = static_cast<unsigned char>(value >> shift);
  }
}

int decode(const EncodedSource &source, const ReadSet &set, const RegionPixels &out) {
  Decoding decoding;
  if (!decoding.open(source)) {
    return 0;
  }
  const int bits = libheif.heif_image_handle_get_luma_bits_per_pixel(decoding.handle);
  const bool deep = bits > 8;
  heif_decoding_options *options = libheif.heif_decoding_options_alloc();
  if (options == nullptr) {
    return adapter_failed(source, "outofmem");
  }
  options->ignore_transformations = 0;
  // AV1 through libaom, which decodes on the calling thread (dav1d starts a
  // thread a core): libaom is asked first, and only a picture it cannot
  // decode at all (HEVC) goes to the decoder libheif picks.
  const heif_chroma chroma =
      deep ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RGBA;
  options->decoder_id = "aom";
  heif_error error = libheif.heif_decode_image(decoding.handle, &decoding.image,
                                               heif_colorspace_RGB, chroma, options);
  if (error.code == heif_error_Unsupported_feature &&
      error.subcode == heif_suberror_Unsupported_codec) {
    options->decoder_id = nullptr;
    error = libheif.heif_decode_image(decoding.handle, &decoding.image, heif_colorspace_RGB, chroma,
                                      options);
  }
  libheif.heif_decoding_options_free(options);
  if (error.code != heif_error_Ok) {
    return adapter_failed(source, error.message);
  }
  const int width = libheif.heif_image_get_width(decoding.image, heif_channel_interleaved);
  const int height = libheif.heif_image_get_height(decoding.image, heif_channel_interleaved);
  if (width != set.picture_width || height != set.picture_height) {
    return adapter_failed(source, "picture size differs from its header");
  }
  int stride = 0;
  const std::uint8_t *plane =
      libheif.heif_image_get_plane_readonly(decoding.image, heif_channel_interleaved, &stride);
  if (plane == nullptr) {
    return adapter_failed(source, "no decoded pixels");
  }
  const int depth =
      libheif.heif_image_get_bits_per_pixel_range(decoding.image, heif_channel_interleaved);
  if (!deep) {
    pack_band(DecodedBand{plane, stride, 0, 0, width, height}, set, out);
    return 1;
  }
  if (depth <= 8 || depth > 16) {
    return adapter_failed(source, "unsupported bit depth");
  }
  for (int r = 0; r < set.rows; ++r) {
    if (!set.wants(r)) {
      continue;
    }
    const int y = set.top + r;
    const unsigned char *samples = plane + std::ptrdiff_t{stride} * y;
    for (int s = 0; s < set.span_count; ++s) {
      const ColumnSpan &span = set.spans[s];
      reduce_to_8_bits(samples + std::ptrdiff_t{span.first} * 8,
                       out.row[r] + out.span_offset[s] * 4, span.count, depth);
    }
  }
  return 1;
}

} // namespace

const AdapterFormat kFormat{"heif", claims, header, decode};

} // namespace tamsel::internal::heif
