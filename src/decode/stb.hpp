// stb, reading a source's bytes in memory exactly as it
// reads the file of those bytes. Private to the decode stage.
#pragma once

#include "decode/decode.hpp"

namespace tamsel::internal::stb {

// The size stb's header probe reads, with the too-large refusal.
HeaderSize probe(const EncodedSource &source, int &width, int &height);

// The whole picture as stbi_load gives it (4 channels), with the checks on
// what it hands back; the messages are decode_picture's.
int decode(const EncodedSource &source, Image &out);

} // namespace tamsel::internal::stb
