// The salient-window search behind the smart thumbnail: where in a picture
// is the most edge detail for a thumbnail of a given size, and which
// rectangle of the decoded picture that window stands for.
#pragma once

#include <cstdint>

#include "image.hpp"

namespace tamsel::internal {

// Longest side of the analysis picture.
inline constexpr int kAnalysisSide = 160;

// A window in analysis pixels: left column x, top row y, width w and height h,
// inside an analysis picture of analysis_w x analysis_h. A filled-in window
// has x >= 0, y >= 0, w >= 1, h >= 1, x + w <= analysis_w, y + h <= analysis_h.
struct SalientWindow {
  int x;
  int y;
  int w;
  int h;
  int analysis_w;
  int analysis_h;
};

struct AnalysisSize {
  int w;
  int h;
};

// The analysis size of a w x h picture (each side at least 1): the picture
// itself when its longer side is at most 160, otherwise scaled so that the
// longer side is 160 and the shorter one rounded to nearest (halves up),
// never below 1.
AnalysisSize analysis_size(int w, int h) noexcept;

// The picture at its analysis size in a buffer of its own: a copy when it is
// no larger than 160 on either side, otherwise box averages rounded to
// nearest. Reads every pixel of decoded exactly once. Returns an Image with
// the analysis size and a null buffer when the allocation fails (writes no
// message).
Image make_analysis_picture(const Image &decoded);

// The same for the picture as viewed when decoded is stored with EXIF
// orientation 1..8: the analysis picture of the turned picture, without
// turning it.
Image make_analysis_picture(const Image &decoded, int orientation);

// The analysis picture built from a picture's rows as a decoder streams
// them, without the picture: each row's pixels are added to the sums of the
// boxes they fall in (integer sums, exact in any order), so the result is
// make_analysis_picture's, byte for byte. Owns its blocks.
class AnalysisSums {
public:
  AnalysisSums() noexcept = default;
  ~AnalysisSums() { release(); }
  AnalysisSums(const AnalysisSums &) = delete;
  AnalysisSums &operator=(const AnalysisSums &) = delete;

  // For a picture stored stored_w x stored_h and viewed as orientation 1..8
  // says. Returns 1, or 0 (writing no message) when its blocks cannot be
  // allocated.
  int start(int stored_w, int stored_h, int orientation);
  // Adds stored row y (stored_w pixels).
  void add_row(int y, const unsigned char *pixels) noexcept;
  // The analysis picture of the picture as viewed, once every row has been
  // added; a null buffer when it cannot be allocated (no message).
  [[nodiscard]] Image picture() const;

private:
  void release() noexcept;

  // A span of stored columns that falls in one box.
  struct BoxSpan {
    int first;
    int count;
    int box;
  };
  int analysis_w_ = 0;
  int analysis_h_ = 0;
  bool swap_ = false;
  bool rows_reversed_ = false;    // stored rows run against the viewed direction
  std::uint64_t *sums_ = nullptr; // four per box
  int *row_box_ = nullptr;        // the viewed box each stored row falls in
  BoxSpan *spans_ = nullptr;
  int span_count_ = 0;
  std::uint64_t *box_area_ = nullptr; // pixels per box
};

// The search's outcome where it has a single place to try: a window_w x
// window_h window (each side >= 1) at least as large on both sides as the
// analysis picture of a picture_w x picture_h picture can only be the whole
// analysis picture, whatever the pixels. Returns true with window filled in
// as find_salient_window would fill it, or false when the search must run.
bool whole_analysis_window(int picture_w, int picture_h, int window_w, int window_h,
                           SalientWindow &window) noexcept;

// find_salient_window on an analysis picture already made.
int find_salient_window_in(const Image &analysis, int width, int height, SalientWindow &window);

// The search's choice between a candidate window with energy sum score and
// squared centre distance distance, and the best window so far: the
// candidate wins when it scores more than 1e-9 above the best, or when it
// scores no more than 1e-9 below it and lies strictly nearer the centre.
bool replaces_best(double score, int distance, double best, int best_distance) noexcept;

// Finds the width x height window (cut to the analysis picture) with the
// highest edge energy, preferring the centre among practically equal scores.
// width and height lie in 1..4096. Returns 1 with window filled in, or 0 with
// "out of memory" in the error slot and everything it allocated released.
// decoded is only read.
int find_salient_window(const Image &decoded, int width, int height, SalientWindow &window);

// The same on the picture as viewed, decoded being stored with orientation
// 1..8; the window lies in the viewed picture's analysis picture.
int find_salient_window(const Image &decoded, int orientation, int width, int height,
                        SalientWindow &window);

// The rectangle of a decoded_w x decoded_h picture that window stands for:
// edges scaled by the analysis-to-picture factors and rounded outward, then
// clamped so that the rectangle lies inside the picture and holds at least
// one pixel.
CropRect crop_for_window(const SalientWindow &window, int decoded_w, int decoded_h) noexcept;

} // namespace tamsel::internal
