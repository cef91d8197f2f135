// Writes the seed corpus of the JPEG differential harness: small files of
// every colour form, sampling factor and scan script the decoder reads.
//
// usage: make_jpeg_seeds OUTPUT_DIR
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../tests/jpeg_encoder.hpp"

namespace jt = tamsel::test::jpeg;

namespace {

// Writes one seed as FOLDER/NAME.jpg, closing the file whatever happens; false
// where it cannot (the reason printed).
bool write_seed(const std::string &folder, const std::string &name, const jt::Bytes &file) {
  std::FILE *out = std::fopen((folder + "/" + name + ".jpg").c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(file.data(), 1, file.size(), out) == file.size();
  ok = out != nullptr && std::fclose(out) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", name.c_str());
  }
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  ::mkdir(folder.c_str(), 0755);
  const jt::Colour colours[] = {jt::Colour::Grey, jt::Colour::YCbCr,  jt::Colour::YCbCrAdobe,
                                jt::Colour::Rgb,  jt::Colour::RgbIds, jt::Colour::Adobe0WithJfif,
                                jt::Colour::Cmyk, jt::Colour::Ycck,   jt::Colour::FourPlain};
  const jt::Sampling samplings[] = {
      {"1x1", {1, 1, 1, 1}, {1, 1, 1, 1}},        {"2x1", {2, 1, 1, 1}, {1, 1, 1, 1}},
      {"2x2", {2, 1, 1, 1}, {2, 1, 1, 1}},        {"1x2", {1, 1, 1, 1}, {2, 1, 1, 1}},
      {"4x1", {4, 1, 1, 1}, {1, 1, 1, 1}},        {"3x1", {3, 1, 1, 1}, {1, 1, 1, 1}},
      {"2x2,1x2,2x1", {2, 1, 2, 1}, {2, 2, 1, 1}}};
  const jt::Script scripts[] = {jt::Script::Sequential,        jt::Script::SequentialPerComponent,
                                jt::Script::SimpleProgression, jt::Script::SuccessiveApproximation,
                                jt::Script::SpectralSplit,     jt::Script::DcOnly};
  const jt::Pattern patterns[] = {jt::Pattern::Gradient, jt::Pattern::Noise, jt::Pattern::Edges};
  int written = 0;
  auto write = [&](const jt::Recipe &recipe) {
    const jt::Bytes file = jt::encode(recipe);
    if (file.empty()) {
      return true;
    }
    std::string name = jt::describe(recipe);
    for (char &c : name) {
      c = c == ' ' || c == ',' ? '_' : c;
    }
    if (!write_seed(folder, name, file)) {
      return false;
    }
    ++written;
    return true;
  };
  // Progressive files of high quality, whose coefficients pass the edges of
  // a byte, first passes and refinements alike.
  for (jt::Script script : {jt::Script::SimpleProgression, jt::Script::SuccessiveApproximation,
                            jt::Script::SpectralSplit}) {
    for (jt::Pattern pattern : {jt::Pattern::Noise, jt::Pattern::Edges}) {
      for (int quality : {92, 100}) {
        jt::Recipe recipe;
        recipe.sampling = samplings[2];
        recipe.script = script;
        recipe.width = 24;
        recipe.height = 16;
        recipe.quality = quality;
        recipe.pattern = pattern;
        if (!write(recipe)) {
          return 1;
        }
      }
    }
  }
  unsigned turn = 0;
  for (jt::Colour colour : colours) {
    for (const jt::Sampling &sampling : samplings) {
      if (colour == jt::Colour::Grey && turn % 3 != 0) {
        ++turn;
        continue;
      }
      for (jt::Script script : scripts) {
        jt::Recipe recipe;
        recipe.colour = colour;
        recipe.sampling = sampling;
        recipe.script = script;
        recipe.restart_interval = static_cast<int>(turn % 3);
        recipe.width = 1 + static_cast<int>(turn * 7 % 40);
        recipe.height = 1 + static_cast<int>(turn * 13 % 24);
        recipe.quality = turn % 2 != 0 ? 75 : 30;
        recipe.pattern = patterns[turn % 3];
        ++turn;
        if (!write(recipe)) {
          return 1;
        }
      }
    }
  }
  // Wider noisy files with restart intervals of many MCUs (under the CI
  // runs' 16 KiB), where a read set's runs of MCUs outside it are read far
  // from the marker and end at an interval's end.
  for (const int restart : {0, 9, 40}) {
    for (const jt::Sampling &sampling : {samplings[0], samplings[2]}) {
      jt::Recipe recipe;
      recipe.colour = jt::Colour::YCbCr;
      recipe.sampling = sampling;
      recipe.script = jt::Script::Sequential;
      recipe.restart_interval = restart;
      recipe.width = 320;
      recipe.height = 32;
      recipe.quality = 50;
      recipe.pattern = jt::Pattern::Noise;
      if (!write(recipe)) {
        return 1;
      }
    }
  }
  return written > 0 ? 0 : 1;
}
