/*
 * Finds the orientation, 1 to 8, in the bytes of a JPEG, PNG or TIFF without decoding pixels.
 * orientation_of_bytes picks the container by its signature; the JPEG and PNG walkers locate the
 * embedded TIFF block and hand it to orientation_of_tiff, which searches one directory in the
 * block's own byte order. A missing or malformed tag gives 1, as stored.
 */
#include "exif_orientation.hpp"

#include <cstring>

namespace tamsel::internal {
namespace {

constexpr int kAsStored = 1;
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntrySize = 12;

std::uint32_t big_endian(const unsigned char *at, int bytes) noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = value << 8 | at[i];
  }
  return value;
}

std::uint32_t little_endian(const unsigned char *at, int bytes) noexcept {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = value << 8 | at[i];
  }
  return value;
}

// Steps from marker to marker until the first APP1 segment that opens with the Exif header; other
// APP1 segments, such as XMP, are passed over.
int orientation_of_jpeg(const unsigned char *data, std::size_t size) noexcept {
  static constexpr unsigned char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  std::size_t at = 2; // after the start-of-image marker
  while (at + 4 <= size) {
    if (data[at] != 0xFF) {
      return kAsStored; // not a marker where one must be
    }
    const unsigned char marker = data[at + 1];
    if (marker == 0xFF) {
      ++at; // fill byte
      continue;
    }
    // Markers without a length, then the start of the scan, where metadata ends.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) {
      return kAsStored;
    }
    const std::size_t length = big_endian(data + at + 2, 2);
    if (length < 2) {
      return kAsStored;
    }
    const std::size_t payload = at + 4;
    const std::size_t payload_size = length - 2;
    if (marker == 0xE1 && payload_size >= sizeof kExifHeader && payload <= size &&
        size - payload >= sizeof kExifHeader &&
        std::memcmp(data + payload, kExifHeader, sizeof kExifHeader) == 0) {
      // A segment cut off by the end of the data is read as far as it goes. At least the six
      // header bytes are there, so the subtraction below cannot wrap.
      const std::size_t available = size - payload < payload_size ? size - payload : payload_size;
      return orientation_of_tiff(data + payload + sizeof kExifHeader,
                                 available - sizeof kExifHeader);
    }
    // The length counts itself but not the marker: a segment at 2 with length 16 puts the next
    // marker at 20.
    at += 2 + length;
  }
  return kAsStored;
}

int orientation_of_png(const unsigned char *data, std::size_t size) noexcept {
  std::size_t at = 8; // after the signature
  while (at + 8 <= size) {
    const std::size_t length = big_endian(data + at, 4);
    const unsigned char *type = data + at + 4;
    if (std::memcmp(type, "IEND", 4) == 0) {
      return kAsStored;
    }
    const std::size_t payload = at + 8;
    if (std::memcmp(type, "eXIf", 4) == 0) {
      const std::size_t available = size - payload < length ? size - payload : length;
      return orientation_of_tiff(data + payload, available);
    }
    // Checked before the sum below, which a huge length could wrap where size_t has 32 bits. A
    // 13-byte IHDR at 8 leads to 16 + 13 + 4 = 33.
    if (length > size - payload) {
      return kAsStored;
    }
    at = payload + length + 4; // and the CRC
  }
  return kAsStored;
}

bool is_tiff(const unsigned char *data, std::size_t size) noexcept {
  return size >= 8 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0);
}

} // namespace

// Offsets count from data, so an embedded block must start at its byte-order mark. The first
// orientation entry decides, even if unusable.
int orientation_of_tiff(const unsigned char *data, std::size_t size) noexcept {
  if (size < 8) {
    return kAsStored;
  }
  std::uint32_t (*read)(const unsigned char *, int) = nullptr;
  if (std::memcmp(data, "II*\0", 4) == 0) {
    read = little_endian;
  } else if (std::memcmp(data, "MM\0*", 4) == 0) {
    read = big_endian;
  } else {
    return kAsStored;
  }
  const std::size_t directory = read(data + 4, 4);
  if (directory > size - 2) {
    return kAsStored;
  }
  // With 26 bytes and the directory at 8, 16 remain after the count, so one 12-byte entry fits and
  // a count of 2 is refused.
  const std::size_t count = read(data + directory, 2);
  // A directory that does not fit is damaged: nothing in it is trusted.
  if (count > (size - directory - 2) / kEntrySize) {
    return kAsStored;
  }
  for (std::size_t index = 0; index < count; ++index) {
    const unsigned char *entry = data + directory + 2 + index * kEntrySize;
    if (read(entry, 2) != kOrientationTag) {
      continue;
    }
    if (read(entry + 2, 2) != kTypeShort || read(entry + 4, 4) < 1) {
      return kAsStored;
    }
    // A SHORT fills the first two bytes of the four-byte value field. Reading all four of a
    // big-endian 00 06 00 00 would give 393216 instead of 6.
    const std::uint32_t value = read(entry + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : kAsStored;
  }
  return kAsStored;
}

int orientation_of_bytes(const unsigned char *data, std::size_t size) noexcept {
  static constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // A TIFF file is a TIFF structure itself: its first directory holds the
  // tag, wherever it lies (writers put it after the pixels).
  if (is_tiff(data, size)) {
    return orientation_of_tiff(data, size);
  }
  // Only JPEG and PNG are cut to the window; a tag lying wholly beyond it counts as absent.
  size = size < kOrientationWindow ? size : kOrientationWindow;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    return orientation_of_jpeg(data, size);
  }
  if (size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
    return orientation_of_png(data, size);
  }
  return kAsStored;
}

} // namespace tamsel::internal
