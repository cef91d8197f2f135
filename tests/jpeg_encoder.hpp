// JPEG files of chosen structure, made with libjpeg's encoder from synthetic
// component planes, for the decoder's differential test and fuzz seeds.
//
// The planes are handed to the encoder as raw (already subsampled) data, so
// every sampling factor the format allows can be written, fractional ones
// included, and no colour conversion of the encoder's own is involved.
#pragma once

#include <string>
#include <vector>

namespace tamsel::test::jpeg {

using Bytes = std::vector<unsigned char>;

// How the components are declared: their count, colour space, markers and ids.
enum class Colour {
  Grey,
  YCbCr,          // JFIF
  YCbCrAdobe,     // Adobe marker with transform 1, no JFIF
  Rgb,            // Adobe marker with transform 0, ids 'R' 'G' 'B'
  RgbIds,         // ids 'R' 'G' 'B' and no marker at all
  Adobe0WithJfif, // Adobe transform 0 beside a JFIF marker, ids 1 2 3
  Cmyk,           // Adobe marker with transform 0
  Ycck,           // Adobe marker with transform 2
  FourPlain,      // four components, no Adobe marker
};

// The scans the file is written in.
enum class Script {
  Sequential,              // one interleaved scan, standard tables
  SequentialOptimised,     // one interleaved scan, tables fitted to the picture
  SequentialPerComponent,  // one non-interleaved sequential scan per component
  SimpleProgression,       // the encoder's own progressive script
  SuccessiveApproximation, // DC and AC first passes, then refinements of both
  SpectralSplit,           // DC, then AC in three bands per component
  DcPerComponent,          // non-interleaved DC scans first, then AC
  DcOnly,                  // progressive with DC alone: no AC is ever sent
};

enum class Pattern { Gradient, Noise, Edges };

// Horizontal and vertical factors of each component (the first count used).
struct Sampling {
  const char *name;
  int h[4];
  int v[4];
};

struct Recipe {
  Colour colour = Colour::YCbCr;
  Sampling sampling = {"1x1", {1, 1, 1, 1}, {1, 1, 1, 1}};
  Script script = Script::Sequential;
  int restart_interval = 0; // in MCUs; 0 = none
  int width = 8;
  int height = 8;
  int quality = 75;
  Pattern pattern = Pattern::Gradient;
  bool arithmetic = false;
};

int component_count(Colour colour);
// Blocks in one interleaved MCU; the format allows at most 10.
int blocks_per_mcu(const Recipe &recipe);
// A short description such as "ycbcr 2x2 progressive rst1 33x17 q75 noise".
std::string describe(const Recipe &recipe);

// The encoded file; on a refusal of the encoder, empty with its message in
// *error (when given).
Bytes encode(const Recipe &recipe, std::string *error = nullptr);

} // namespace tamsel::test::jpeg
