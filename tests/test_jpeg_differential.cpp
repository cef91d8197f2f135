// The JPEG decoder against stb on generated files of every
// structure it is meant to read, on damaged ones and on the suite's fixtures:
// whatever it decodes must equal stb's picture byte for byte, what
// stb refuses it must decline, and what it is meant to handle it
// must take (a decoder that declined everything would agree trivially).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "jpeg_encoder.hpp"
#include "jpeg_oracle.hpp"
#include "pixels.hpp"
#include "support.hpp"

namespace {

namespace jt = tamsel::test::jpeg;
using jt::Bytes;
using jt::Colour;
using jt::Script;

// What the decoder must do with a file, besides agreeing with stb.
enum class Expect {
  Take,    // stb decodes it and so must the decoder
  Either,  // the decoder may decline it (damage whose handling it need not copy)
  Refused, // stb refuses it, so the decoder must decline
};

struct Case {
  std::string name;
  Bytes bytes;
  Expect expect;
};

constexpr jt::Sampling kSamplings[] = {
    {"1x1", {1, 1, 1, 1}, {1, 1, 1, 1}},
    {"2x1", {2, 1, 1, 1}, {1, 1, 1, 1}},
    {"1x2", {1, 1, 1, 1}, {2, 1, 1, 1}},
    {"2x2", {2, 1, 1, 1}, {2, 1, 1, 1}},
    {"4x1", {4, 1, 1, 1}, {1, 1, 1, 1}},
    {"4x2", {4, 1, 1, 1}, {2, 1, 1, 1}},
    {"3x1", {3, 1, 1, 1}, {1, 1, 1, 1}},
    {"1x4", {1, 1, 1, 1}, {4, 1, 1, 1}},
    {"2x2,1x2,2x1", {2, 1, 2, 1}, {2, 2, 1, 1}},
    {"1x1,2x2,1x1", {1, 2, 1, 1}, {1, 2, 1, 1}},
    {"2x1,1x1,2x1,1x1", {2, 1, 2, 1}, {1, 1, 1, 1}},
    {"3x1,1x1,3x1,1x1", {3, 1, 3, 1}, {1, 1, 1, 1}},
    {"2x2,1x1,1x1,2x2", {2, 1, 1, 2}, {2, 1, 1, 2}},
    {"1x1,1x1,1x1,2x2", {1, 1, 1, 2}, {1, 1, 1, 2}},
    {"4x2,2x1,1x1,1x1", {4, 2, 1, 1}, {2, 1, 1, 1}},
    // Fractional ratios, which stb refuses.
    {"3x1,2x1,1x1", {3, 2, 1, 1}, {1, 1, 1, 1}},
    {"1x3,1x2,1x1", {1, 1, 1, 1}, {3, 2, 1, 1}},
};
constexpr jt::Sampling kGreySamplings[] = {
    {"1x1", {1}, {1}}, {"2x2", {2}, {2}}, {"1x3", {1}, {3}}, {"4x1", {4}, {1}}};

constexpr Colour kColours[] = {Colour::YCbCr,  Colour::YCbCrAdobe,     Colour::Rgb,
                               Colour::RgbIds, Colour::Adobe0WithJfif, Colour::Cmyk,
                               Colour::Ycck,   Colour::FourPlain};
constexpr Script kScripts[] = {Script::Sequential,
                               Script::SequentialOptimised,
                               Script::SequentialPerComponent,
                               Script::SimpleProgression,
                               Script::SuccessiveApproximation,
                               Script::SpectralSplit,
                               Script::DcPerComponent,
                               Script::DcOnly};
constexpr int kRestarts[] = {0, 1, 3};
constexpr jt::Size kSizes[] = {{1, 1},   {33, 17}, {17, 9}, {8, 8},  {9, 16}, {16, 1}, {2, 3},
                               {31, 15}, {24, 17}, {1, 17}, {33, 2}, {15, 8}, {7, 5}};
constexpr int kQualities[] = {10, 75, 100, 1};
constexpr jt::Pattern kPatterns[] = {jt::Pattern::Gradient, jt::Pattern::Noise, jt::Pattern::Edges};

// stb reads integer ratios only: every factor divides the largest.
bool factors_accepted(const jt::Recipe &recipe) {
  const int n = jt::component_count(recipe.colour);
  int h_max = 1, v_max = 1;
  for (int c = 0; c < n; ++c) {
    h_max = std::max(h_max, recipe.sampling.h[c]);
    v_max = std::max(v_max, recipe.sampling.v[c]);
  }
  for (int c = 0; c < n; ++c) {
    if (h_max % recipe.sampling.h[c] != 0 || v_max % recipe.sampling.v[c] != 0) {
      return false;
    }
  }
  return true;
}

Expect expectation(const jt::Recipe &recipe) {
  return recipe.arithmetic || !factors_accepted(recipe) ? Expect::Refused : Expect::Take;
}

void add_encoded(std::vector<Case> &cases, const jt::Recipe &recipe, Expect expect) {
  std::string error;
  Bytes bytes = jt::encode(recipe, &error);
  if (bytes.empty()) {
    ADD_FAILURE() << "the encoder refused " << jt::describe(recipe) << ": " << error;
    return;
  }
  cases.push_back({jt::describe(recipe), std::move(bytes), expect});
}

// Colour x sampling x script x restart interval, each with a size, quality
// and pattern drawn in turn from their lists.
std::vector<Case> generated_variants() {
  std::vector<Case> cases;
  unsigned turn = 0;
  auto add_all = [&](Colour colour, const jt::Sampling &sampling) {
    for (Script script : kScripts) {
      for (int restart : kRestarts) {
        jt::Recipe recipe;
        recipe.colour = colour;
        recipe.sampling = sampling;
        recipe.script = script;
        recipe.restart_interval = restart;
        const jt::Size size = kSizes[turn % std::size(kSizes)];
        recipe.width = size.width;
        recipe.height = size.height;
        recipe.quality = kQualities[turn % std::size(kQualities)];
        recipe.pattern = kPatterns[(turn / 2) % std::size(kPatterns)];
        ++turn;
        if (jt::blocks_per_mcu(recipe) > 10) {
          continue; // more blocks in an MCU than the format allows
        }
        add_encoded(cases, recipe, expectation(recipe));
      }
    }
  };
  for (const jt::Sampling &sampling : kGreySamplings) {
    add_all(Colour::Grey, sampling);
  }
  for (Colour colour : kColours) {
    for (const jt::Sampling &sampling : kSamplings) {
      add_all(colour, sampling);
    }
  }
  // Arithmetic coding, which stb does not read.
  for (Script script : {Script::Sequential, Script::SimpleProgression}) {
    jt::Recipe recipe;
    recipe.script = script;
    recipe.width = 19;
    recipe.height = 11;
    recipe.arithmetic = true;
    add_encoded(cases, recipe, expectation(recipe));
  }
  return cases;
}

// Every size from 1x1 to 33x17, in four structures taken in turn.
std::vector<Case> size_sweep() {
  struct Structure {
    Colour colour;
    jt::Sampling sampling;
    Script script;
    int restart;
  };
  const Structure structures[] = {
      {Colour::YCbCr, kSamplings[3], Script::Sequential, 0},
      {Colour::YCbCr, kSamplings[1], Script::SimpleProgression, 1},
      {Colour::Grey, kGreySamplings[0], Script::SuccessiveApproximation, 0},
      {Colour::Cmyk, kSamplings[2], Script::Sequential, 2},
  };
  std::vector<Case> cases;
  for (int w = 1; w <= 33; ++w) {
    for (int h = 1; h <= 17; ++h) {
      const Structure &s = structures[(w + h) % std::size(structures)];
      jt::Recipe recipe;
      recipe.colour = s.colour;
      recipe.sampling = s.sampling;
      recipe.script = s.script;
      recipe.restart_interval = s.restart;
      recipe.width = w;
      recipe.height = h;
      recipe.quality = kQualities[(w * 3 + h) % std::size(kQualities)];
      recipe.pattern = kPatterns[(w + 2 * h) % std::size(kPatterns)];
      add_encoded(cases, recipe, Expect::Take);
    }
  }
  return cases;
}

// Pictures of several MCUs each way, where a read set leaves whole blocks out.
std::vector<Case> larger_pictures() {
  const Colour colours[] = {Colour::YCbCr, Colour::Grey, Colour::Cmyk, Colour::Rgb};
  const int samplings[] = {0, 1, 2, 3, 4, 8};
  const Script scripts[] = {Script::Sequential, Script::SimpleProgression,
                            Script::SuccessiveApproximation};
  const jt::Size sizes[] = {{97, 61}, {130, 75}, {75, 130}};
  std::vector<Case> cases;
  unsigned turn = 0;
  for (Colour colour : colours) {
    for (int sampling : samplings) {
      if (colour == Colour::Grey && sampling > 0) {
        continue;
      }
      for (Script script : scripts) {
        for (int restart : {0, 5}) {
          jt::Recipe recipe;
          recipe.colour = colour;
          recipe.sampling = kSamplings[sampling];
          recipe.script = script;
          recipe.restart_interval = restart;
          recipe.width = sizes[turn % std::size(sizes)].width;
          recipe.height = sizes[turn % std::size(sizes)].height;
          recipe.quality = kQualities[turn % 3];
          recipe.pattern = kPatterns[turn % std::size(kPatterns)];
          ++turn;
          add_encoded(cases, recipe, Expect::Take);
        }
      }
    }
  }
  // Wide noisy pictures with restart intervals of many MCUs: a read set's
  // runs of MCUs outside it, far from the marker, end where an interval
  // ends or run on towards its marker.
  for (int restart : {0, 7, 61}) {
    for (int sampling : {0, 3}) {
      jt::Recipe recipe;
      recipe.colour = Colour::YCbCr;
      recipe.sampling = kSamplings[sampling];
      recipe.script = Script::Sequential;
      recipe.restart_interval = restart;
      recipe.width = 640;
      recipe.height = 40;
      recipe.quality = 100;
      recipe.pattern = jt::Pattern::Noise;
      add_encoded(cases, recipe, Expect::Take);
    }
  }
  return cases;
}

// Where a file's segments and scans lie.
struct Layout {
  std::size_t frame = 0;       // the frame header's marker
  std::size_t after_first = 0; // the end of the first segment after SOI
  std::size_t first_data = 0;  // the first scan's entropy-coded data
  std::size_t first_end = 0;   // and its end (the marker after it)
  std::size_t last_data = 0;   // the same for the last scan
  std::size_t last_end = 0;
  std::vector<std::size_t> markers;  // every marker after SOI, in the data too
  std::vector<std::size_t> restarts; // the restart markers
};

Layout layout_of(const Bytes &b) {
  Layout layout;
  std::size_t i = 2;
  while (i + 1 < b.size()) {
    const unsigned marker = b[i + 1];
    layout.markers.push_back(i);
    if (marker == 0xD9) {
      break;
    }
    const std::size_t length = (static_cast<std::size_t>(b[i + 2]) << 8) | b[i + 3];
    if (layout.after_first == 0) {
      layout.after_first = i + 2 + length;
    }
    if (marker >= 0xC0 && marker <= 0xC2) {
      layout.frame = i;
    }
    i += 2 + length;
    if (marker == 0xDA) {
      const std::size_t data = i;
      while (i + 1 < b.size() &&
             !(b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))) {
        if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) {
          layout.restarts.push_back(i);
          layout.markers.push_back(i);
        }
        ++i;
      }
      if (layout.first_data == 0) {
        layout.first_data = data;
        layout.first_end = i;
      }
      layout.last_data = data;
      layout.last_end = i;
    }
  }
  return layout;
}

Bytes inserted(Bytes b, std::size_t at, const Bytes &what) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  return b;
}

Bytes cut(const Bytes &b, std::size_t size) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(size, b.size())));
}

// Damage of every kind stb tolerates or refuses in its own way.
std::vector<Case> damaged_files() {
  struct Base {
    Colour colour;
    int sampling;
    Script script;
    int restart;
  };
  const Base bases[] = {
      {Colour::YCbCr, 3, Script::Sequential, 0},
      {Colour::YCbCr, 1, Script::Sequential, 1},
      {Colour::YCbCr, 3, Script::SimpleProgression, 0},
      {Colour::YCbCr, 0, Script::SuccessiveApproximation, 3},
      {Colour::Grey, 0, Script::Sequential, 5},
      {Colour::Cmyk, 0, Script::SequentialPerComponent, 2},
      {Colour::YCbCr, 3, Script::SpectralSplit, 4},
  };
  std::vector<Case> cases;
  for (const Base &base : bases) {
    jt::Recipe recipe;
    recipe.colour = base.colour;
    recipe.sampling = base.colour == Colour::Grey ? kGreySamplings[0] : kSamplings[base.sampling];
    recipe.script = base.script;
    recipe.restart_interval = base.restart;
    recipe.width = 97;
    recipe.height = 61;
    recipe.pattern = jt::Pattern::Noise;
    const Bytes file = jt::encode(recipe);
    const Layout at = layout_of(file);
    if (file.empty() || at.first_data == 0) {
      ADD_FAILURE() << jt::describe(recipe) << ": not encoded as meant";
      continue;
    }
    const std::string name = jt::describe(recipe) + ": ";
    const bool progressive =
        base.script != Script::Sequential && base.script != Script::SequentialPerComponent;
    auto add = [&](const std::string &what, Bytes bytes, Expect expect) {
      cases.push_back({name + what, std::move(bytes), expect});
    };

    // Cut short: missing entropy data is read as zeros, wherever it ends.
    for (std::size_t eighth = 1; eighth < 8; ++eighth) {
      const std::size_t size = file.size() * eighth / 8;
      add("cut at " + std::to_string(size), cut(file, size),
          size > at.first_data ? Expect::Take : Expect::Either);
    }
    const std::size_t cuts[] = {at.first_data + 1, (at.first_data + at.first_end) / 2,
                                at.first_end - 1,  (at.last_data + at.last_end) / 2,
                                at.last_end - 1,   at.last_end + 1};
    for (std::size_t size : cuts) {
      add("cut in a scan at " + std::to_string(size), cut(file, size), Expect::Take);
    }
    add("without EOI", cut(file, file.size() - 2), Expect::Take);
    for (std::size_t size : {std::size_t{3}, at.frame + 6, at.frame + 12}) {
      add("cut in the header at " + std::to_string(size), cut(file, size), Expect::Either);
    }

    // Bytes after the end.
    Bytes junk = file;
    for (int i = 0; i < 48; ++i) {
      junk.push_back(static_cast<unsigned char>(i * 37 + 11));
    }
    junk.insert(junk.end(), {0xFF, 0x00, 0xFF, 0xFF, 0xD8, 0xFF});
    add("junk after EOI", junk, Expect::Take);
    add("a second EOI", inserted(file, file.size(), {0xFF, 0xD9}), Expect::Take);

    // Fill bytes before every marker, those inside the scans too.
    Bytes filled = file;
    for (auto it = at.markers.rbegin(); it != at.markers.rend(); ++it) {
      filled = inserted(filled, *it, {0xFF, 0xFF, 0xFF});
    }
    add("fill bytes before markers", filled, Expect::Take);
    add("junk between header segments", inserted(file, at.after_first, {0x00, 0x41, 0x7F}),
        Expect::Take);
    add("junk right after SOI", inserted(file, 2, {0x00, 0x41}), Expect::Refused);

    if (!at.restarts.empty()) {
      Bytes same = file, reversed = file;
      for (std::size_t k = 0; k < at.restarts.size(); ++k) {
        same[at.restarts[k] + 1] = 0xD0;
        reversed[at.restarts[k] + 1] = static_cast<unsigned char>(0xD7 - k % 8);
      }
      add("restart markers all RST0", same, Expect::Take);
      add("restart markers out of order", reversed, Expect::Take);
      Bytes dropped = file;
      dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(at.restarts[0]),
                    dropped.begin() + static_cast<std::ptrdiff_t>(at.restarts[0]) + 2);
      add("a restart marker dropped", dropped, Expect::Either);
    }

    // The frame marker and precision.
    const unsigned char frame_marker = file[at.frame + 1];
    auto with_frame_byte = [&](std::size_t offset, unsigned char value) {
      Bytes b = file;
      b[at.frame + offset] = value;
      return b;
    };
    if (!progressive) {
      add("extended sequential frame",
          with_frame_byte(1, frame_marker == 0xC0 ? 0xC1 : frame_marker), Expect::Take);
    }
    add("declared the other mode", with_frame_byte(1, progressive ? 0xC0 : 0xC2), Expect::Either);
    add("12-bit precision", with_frame_byte(4, 12), Expect::Refused);
    add("lossless frame", with_frame_byte(1, 0xC3), Expect::Refused);
    add("arithmetic frame", with_frame_byte(1, progressive ? 0xCA : 0xC9), Expect::Refused);
  }
  return cases;
}

// Entropy-coded data with bits flipped: symbol sequences no encoder writes
// (runs past the band, zero runs before an end of band, refinements of
// coefficients never sent, end-of-band runs longer than the scan, invalid
// codes), which the read sets' reduced paths must read as the full ones.
std::vector<Case> flipped_entropy_data() {
  struct Base {
    Colour colour;
    int sampling;
    Script script;
    int restart;
  };
  const Base bases[] = {
      {Colour::YCbCr, 3, Script::SuccessiveApproximation, 0},
      {Colour::YCbCr, 3, Script::SuccessiveApproximation, 2},
      {Colour::Grey, 0, Script::SuccessiveApproximation, 7},
      {Colour::YCbCr, 1, Script::SimpleProgression, 3},
      {Colour::YCbCr, 3, Script::SpectralSplit, 0},
      {Colour::YCbCr, 3, Script::Sequential, 0},
      {Colour::Cmyk, 0, Script::Sequential, 4},
      {Colour::YCbCr, 2, Script::SequentialPerComponent, 0},
  };
  std::vector<Case> cases;
  std::uint32_t random = 99;
  const auto next = [&random](std::uint32_t below) {
    random = random * 1664525U + 1013904223U;
    return (random >> 8) % below;
  };
  for (const Base &base : bases) {
    jt::Recipe recipe;
    recipe.colour = base.colour;
    recipe.sampling = base.colour == Colour::Grey ? kGreySamplings[0] : kSamplings[base.sampling];
    recipe.script = base.script;
    recipe.restart_interval = base.restart;
    recipe.width = 97;
    recipe.height = 61;
    recipe.quality = 90;
    recipe.pattern = jt::Pattern::Noise;
    const Bytes file = jt::encode(recipe);
    const Layout at = layout_of(file);
    if (file.empty() || at.first_data == 0 || at.last_end <= at.first_data) {
      ADD_FAILURE() << jt::describe(recipe) << ": not encoded as meant";
      continue;
    }
    for (int variant = 0; variant < 40; ++variant) {
      Bytes bytes = file;
      const int flips = 1 + static_cast<int>(next(6));
      for (int f = 0; f < flips; ++f) {
        const std::size_t at_byte =
            at.first_data + next(static_cast<std::uint32_t>(at.last_end - at.first_data));
        // Bytes of markers and stuffing stay as they are.
        if (bytes[at_byte] == 0xFF || (at_byte > 0 && bytes[at_byte - 1] == 0xFF)) {
          continue;
        }
        bytes[at_byte] = static_cast<unsigned char>(bytes[at_byte] ^ (1U << next(8)));
        if (bytes[at_byte] == 0xFF) {
          bytes[at_byte] = 0xFE;
        }
      }
      cases.push_back({jt::describe(recipe) + ": bits flipped, variant " + std::to_string(variant),
                       std::move(bytes), Expect::Either});
    }
  }
  return cases;
}

// The JPEGs among the suite's fixtures: the fuzz seeds (after the harness's
// header) and the malformed corpus.
std::vector<Case> suite_fixtures() {
  std::vector<Case> cases;
  const std::pair<const char *, std::size_t> folders[] = {{TAMSEL_JPEG_SEEDS, 6},
                                                          {TAMSEL_HOSTILE_CORPUS, 0}};
  for (const auto &[folder, header] : folders) {
    for (const std::string &name : tamsel::test::names_in(folder)) {
      Bytes bytes = tamsel::test::read_file(std::string(folder) + "/" + name);
      for (std::size_t skip : {std::size_t{0}, header}) {
        if (bytes.size() >= skip + 2 && bytes[skip] == 0xFF && bytes[skip + 1] == 0xD8) {
          const bool seed = skip == header && header != 0 && name.rfind("jpeg_", 0) == 0;
          cases.push_back({name,
                           Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end()),
                           seed ? Expect::Take : Expect::Either});
          break;
        }
      }
    }
  }
  EXPECT_GE(cases.size(), 9u) << "the suite's JPEG fixtures were not found";
  return cases;
}

// Inputs on which the differential fuzz harness found the fast path and
// stb apart, each with what it caught.
std::vector<Case> fuzz_findings() {
  const std::pair<const char *, Bytes> findings[] = {
      {"fuzz: an Adobe segment cut short after the frame, its transform read as 0 past the end",
       {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x0A, 0x00, 0x0C, 0x03, 0x01, 0x11, 0x00,
        0x7F, 0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xEE, 0x00, 0x0E, 0x41, 0x64, 0x6F, 0x62, 0x65}},
      {"fuzz: a scan header cut short, its ids and tables read as 0 past the end (rows of "
       "uninitialised memory under valgrind)",
       {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x0E, 0x00, 0x27, 0x03, 0x01,
        0x41, 0x00, 0x02, 0x11, 0x02, 0x00, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x0C, 0x03}},
      {"fuzz: an Adobe segment of version 0x25 before four components",
       {0xFF, 0xD8, 0xFF, 0xEE, 0x00, 0x0E, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x00, 0x25, 0x02, 0x00,
        0x00, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x14, 0x08, 0x00, 0x01, 0x00, 0x19, 0x04, 0x01, 0x12,
        0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0x04, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0xB5, 0x10,
        0x00, 0x02, 0x01, 0x03, 0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01,
        0x7D, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x0F, 0x22, 0x71, 0x14, 0xE5, 0xE6, 0xE7, 0xEA, 0xE8, 0xE9, 0xF2, 0xF3, 0xF4, 0xF5,
        0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xDA, 0x00, 0xFF, 0xFF, 0x61, 0x90, 0x00, 0x80, 0xF8,
        0x80, 0x03, 0x00, 0x00, 0x3F, 0x00, 0x27, 0x61, 0x42, 0xDC, 0x23, 0x65, 0x74, 0x9B, 0x05,
        0xFB, 0xB6, 0xB1, 0x8F, 0xC2, 0x9E, 0x30, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x9C, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0x04,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xDA, 0x00, 0x0E,
        0x04, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x03, 0x30, 0x61, 0x42, 0xDC, 0x23, 0x65, 0x74,
        0x9B, 0x05, 0xFB, 0xB6, 0xB1, 0x8F, 0xC2, 0x9E, 0x30, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x9C, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6,
        0xE7, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7, 0xF8, 0xF9, 0xFA, 0xFF, 0xDA,
        0x00, 0x0E, 0x04, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x03}},
  };
  std::vector<Case> cases;
  for (const auto &[note, bytes] : findings) {
    cases.push_back({note, bytes, Expect::Either});
  }
  return cases;
}

struct Checked {
  const Case *file;
  jt::Picture reference;
  jt::FastPicture fast;
};

// Every file with both decoders' results, made once for all the tests here.
const std::vector<Checked> &checked_files() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> all;
    for (auto make : {generated_variants, size_sweep, larger_pictures, damaged_files,
                      flipped_entropy_data, suite_fixtures, fuzz_findings}) {
      std::vector<Case> part = make();
      std::move(part.begin(), part.end(), std::back_inserter(all));
    }
    return all;
  }();
  static const std::vector<Checked> checked = [] {
    std::vector<Checked> all;
    for (const Case &c : cases) {
      const jt::Size size = jt::declared_size(c.bytes.data(), c.bytes.size());
      all.push_back({&c, jt::reference_decode(c.bytes.data(), c.bytes.size()),
                     jt::fast_decode_whole(c.bytes.data(), c.bytes.size(), size)});
    }
    return all;
  }();
  return checked;
}

TEST(JpegDifferential, DecodesExactlyTheReferencePicturesOrDeclines) {
  int decoded = 0, failures = 0;
  for (const Checked &c : checked_files()) {
    decoded += c.fast.result.decoded;
    const std::string mismatch = jt::whole_mismatch(c.reference, c.fast);
    if (!mismatch.empty() && ++failures <= 25) {
      ADD_FAILURE() << c.file->name << ": " << mismatch;
    }
  }
  EXPECT_EQ(failures, 0) << "files that disagree with stb";
  RecordProperty("files", static_cast<int>(checked_files().size()));
  RecordProperty("decoded_by_the_fast_path", decoded);
  EXPECT_GT(decoded, 0);
}

TEST(JpegDifferential, TakesEveryFileItIsMeantToHandle) {
  std::map<std::string, int> declines;
  int meant = 0, taken = 0, wrong_table = 0, either = 0, either_taken = 0, refused = 0;
  for (const Checked &c : checked_files()) {
    switch (c.file->expect) {
    case Expect::Take:
      ++meant;
      if (!c.reference.ok) {
        ++wrong_table;
        ADD_FAILURE() << c.file->name << ": stb refuses a file listed as valid";
      } else if (c.fast.result.decoded) {
        ++taken;
      } else if (++declines[c.fast.result.decline_reason] <= 3) {
        ADD_FAILURE() << c.file->name << ": declined (" << c.fast.result.decline_reason << ")";
      }
      break;
    case Expect::Refused:
      ++refused;
      if (c.reference.ok) {
        ++wrong_table;
        ADD_FAILURE() << c.file->name << ": stb decodes a file listed as refused";
      }
      EXPECT_FALSE(c.fast.result.decoded) << c.file->name;
      break;
    case Expect::Either:
      ++either;
      either_taken += c.fast.result.decoded;
      break;
    }
  }
  for (const auto &[reason, count] : declines) {
    ADD_FAILURE() << count << " files declined with \"" << reason << "\"";
  }
  EXPECT_EQ(wrong_table, 0);
  EXPECT_EQ(taken, meant) << "files meant for the fast path that it declined";
  RecordProperty("meant_for_the_fast_path", meant);
  RecordProperty("taken", taken);
  RecordProperty("it_may_decline", either);
  RecordProperty("it_may_decline_taken", either_taken);
  RecordProperty("refused_by_stb", refused);
  EXPECT_GT(meant, 3000);
}

// Decodes one read set of a checked file with the fast path and compares it
// with stb's pixels: counts what the fast path took and reports the
// first mismatches.
void check_read_set(jt::Region &region, const Checked &c, int &taken, int &failures) {
  const Bytes &bytes = c.file->bytes;
  if (!region.decode(bytes.data(), bytes.size()).decoded) {
    return;
  }
  ++taken;
  const std::string mismatch = region.mismatch(c.reference);
  if (!mismatch.empty() && ++failures <= 25) {
    ADD_FAILURE() << c.file->name << ", " << region.describe() << ": " << mismatch;
  }
}

TEST(JpegDifferential, ReadSetsEqualTheReferencePixels) {
  int regions = 0, taken = 0, failures = 0;
  std::uint64_t seed = 1;
  for (const Checked &c : checked_files()) {
    const Bytes &bytes = c.file->bytes;
    // Every larger picture and every fifth of the rest, four read sets each.
    const bool large = c.reference.width * std::int64_t{c.reference.height} > 2000;
    if (!c.fast.result.decoded || (!large && seed++ % 5 != 0)) {
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      jt::Region region(jt::declared_size(bytes.data(), bytes.size()), seed * 4 + k);
      ++regions;
      check_read_set(region, c, taken, failures);
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(taken, regions) << "read sets of decodable files that the fast path declined";
  RecordProperty("random_read_sets_decoded", taken);
  EXPECT_GT(regions, 1000) << "too few files decoded to test read sets on";
}

// Every file, damaged and refused ones included, by a sparse read set (a
// thumbnail's plan, whose blocks outside it are read by the reduced paths)
// and a random one: a read set is taken exactly where the whole picture is,
// what stb refuses stays refused, and what is decoded is its
// pixels.
TEST(JpegDifferential, ReadSetsOfEveryFileAreTakenAndRefusedAsTheWholePicture) {
  int sets = 0, taken = 0, refused = 0, failures = 0;
  std::uint64_t seed = 5;
  for (const Checked &c : checked_files()) {
    const Bytes &bytes = c.file->bytes;
    const jt::Size size = jt::declared_size(bytes.data(), bytes.size());
    if (size.width <= 0 || size.height <= 0 || std::int64_t{size.width} * size.height > 1 << 22) {
      continue;
    }
    tamsel::internal::ResizePlan plan;
    const int side = std::min(size.width, size.height);
    const bool planned = plan.make({(size.width - side) / 2, (size.height - side) / 2, side, side},
                                   size.width, size.height, 1 + side / 24, 1 + side / 24) == 1;
    for (int k = 0; k < 2; ++k) {
      if (k == 0 && !planned) {
        continue;
      }
      jt::Region region = k == 0 ? jt::Region(plan.read_set()) : jt::Region(size, ++seed);
      ++sets;
      const bool decoded = region.decode(bytes.data(), bytes.size()).decoded;
      taken += decoded ? 1 : 0;
      std::string wrong;
      if (decoded && !c.reference.ok) {
        wrong = "decoded where stb refuses the file";
        ++refused;
      } else if (decoded != c.fast.result.decoded) {
        wrong = decoded ? "decoded where the whole picture is declined"
                        : "declined where the whole picture is decoded";
      } else if (decoded) {
        wrong = region.mismatch(c.reference);
      }
      if (!wrong.empty() && ++failures <= 25) {
        ADD_FAILURE() << c.file->name << ", " << region.describe() << ": " << wrong;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(refused, 0);
  std::printf("%d read sets of every file, %d decoded\n", sets, taken);
  EXPECT_GT(sets, 8000);
}

// The read sets the resampler plans for thumbnails of the larger pictures:
// centred squares and ratios shrunk to a few pixels, where the taps leave
// rows and columns out, and a crop of the picture's corner.
TEST(JpegDifferential, ResamplerReadSetsEqualTheReferencePixels) {
  struct Thumbnail {
    int crop_width_percent;
    int crop_height_percent;
    int width;
    int height;
  };
  const Thumbnail thumbnails[] = {{100, 100, 5, 5}, {100, 100, 3, 2}, {60, 100, 4, 7},
                                  {100, 40, 9, 3},  {30, 30, 2, 2},   {100, 100, 1, 1}};
  int plans = 0, taken = 0, failures = 0;
  for (const Checked &c : checked_files()) {
    const bool large = c.reference.width * std::int64_t{c.reference.height} > 2000;
    if (!large || !c.fast.result.decoded) {
      continue;
    }
    for (const Thumbnail &t : thumbnails) {
      const int crop_w = std::max(1, c.reference.width * t.crop_width_percent / 100);
      const int crop_h = std::max(1, c.reference.height * t.crop_height_percent / 100);
      const bool corner = t.crop_width_percent == 30;
      const tamsel::internal::CropRect crop{corner ? 0 : (c.reference.width - crop_w) / 2,
                                            corner ? 0 : (c.reference.height - crop_h) / 2, crop_w,
                                            crop_h};
      tamsel::internal::ResizePlan plan;
      ASSERT_EQ(plan.make(crop, c.reference.width, c.reference.height, t.width, t.height), 1);
      jt::Region region(plan.read_set());
      ++plans;
      check_read_set(region, c, taken, failures);
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(taken, plans) << "planned read sets of decodable files that the fast path declined";
  RecordProperty("planned_read_sets_decoded", taken);
  EXPECT_GT(plans, 500) << "too few files decoded to test planned read sets on";
}

} // namespace
