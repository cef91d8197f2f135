#include "operation.hpp"

#include <cstdint>
#include <cstring>

#include "decode/decode.hpp"
#include "error.hpp"
#include "exif_orientation.hpp"
#include "heap.hpp"
#include "image_io.hpp"
#include "pixels.hpp"
#include "pixels_antialias.hpp"
#include "salient.hpp"
#include "source_file.hpp"
#include "test_hooks.hpp"
#include "upright.hpp"

namespace tamsel::internal {

const int kAspectNum[4] = {1, 4, 16, 3};
const int kAspectDen[4] = {1, 3, 9, 2};

bool size_in_range(int size) noexcept {
  return static_cast<std::uint32_t>(size) - 1U <= static_cast<std::uint32_t>(kMaxThumbnailSide - 1);
}

CropRect centred_crop(int w, int h, int num, int den) noexcept {
  int crop_w = 0;
  int crop_h = 0;
  if (std::int64_t{w} * den > std::int64_t{h} * num) {
    crop_h = h;
    crop_w = (num * h + den / 2) / den;
  } else {
    crop_w = w;
    crop_h = (den * w + num / 2) / num;
  }
  crop_w = crop_w <= 0 ? 1 : (crop_w > w ? w : crop_w);
  crop_h = crop_h <= 0 ? 1 : (crop_h > h ? h : crop_h);
  return {(w - crop_w) / 2, (h - crop_h) / 2, crop_w, crop_h};
}

void set_size_err(const char *operation, int size) {
  set_err("%s: size %d out of range 1..%d", operation, size, kMaxThumbnailSide);
}

bool arguments_valid(const char *operation, const char *first, const char *second,
                     const char *names, int size) {
  if (first == nullptr || second == nullptr) {
    set_err("%s: NULL %s", operation, names);
    return false;
  }
  if (!size_in_range(size)) {
    set_size_err(operation, size);
    return false;
  }
  return true;
}

int ratio_height(int size, int num, int den) noexcept {
  const int height = (den * size + num / 2) / num;
  return height < 1 ? 1 : height;
}

int fit_size(int picture_w, int picture_h, int box_w, int box_h, bool enlarge, int &width,
             int &height) {
  const std::int64_t pw = picture_w;
  const std::int64_t ph = picture_h;
  std::int64_t w = 0;
  std::int64_t h = 0;
  if (box_h == 0 || (box_w != 0 && pw * box_h >= ph * box_w)) {
    w = box_w;
    h = (ph * box_w + pw / 2) / pw;
  } else {
    h = box_h;
    w = (pw * box_h + ph / 2) / ph;
  }
  if (!enlarge && (w > pw || h > ph)) {
    w = pw;
    h = ph;
  }
  w = w < 1 ? 1 : w;
  h = h < 1 ? 1 : h;
  if (w > kMaxThumbnailSide || h > kMaxThumbnailSide) {
    set_err("fit: a %lldx%lld thumbnail is beyond %d on a side", static_cast<long long>(w),
            static_cast<long long>(h), kMaxThumbnailSide);
    return 0;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return 1;
}

namespace {

// The crop of the viewed picture and the thumbnail's size for a centred or
// whole-picture job.
int centred_region(const Job &job, int viewed_w, int viewed_h, CropRect &rect, int &width,
                   int &height) {
  if (job.rule == RegionRule::whole) {
    rect = CropRect{0, 0, viewed_w, viewed_h};
    return fit_size(viewed_w, viewed_h, job.width, job.height, job.enlarge, width, height);
  }
  rect = centred_crop(viewed_w, viewed_h, job.num, job.den);
  width = job.width;
  height = job.height;
  return 1;
}

// The window the search looks for in the analysis picture: the thumbnail's
// size for the smart rule, the largest window of its ratio for the detailed.
int search_window(const Job &job, const Image &analysis, SalientWindow &window) {
  if (job.rule != RegionRule::detailed || !analysis.valid()) {
    return find_salient_window_in(analysis, job.width, job.height, window);
  }
  const CropRect largest = centred_crop(analysis.width(), analysis.height(), job.width, job.height);
  return find_salient_window_in(analysis, largest.width, largest.height, window);
}

// The search's outcome when it has a single place to try, known from the
// sizes of the viewed picture and of the rule's window alone; false when the
// search must run.
bool whole_analysis_window(const Job &job, int viewed_w, int viewed_h, SalientWindow &window) {
  if (job.rule != RegionRule::detailed) {
    return whole_analysis_window(viewed_w, viewed_h, job.width, job.height, window);
  }
  const AnalysisSize size = analysis_size(viewed_w, viewed_h);
  const CropRect largest = centred_crop(size.w, size.h, job.width, job.height);
  return whole_analysis_window(viewed_w, viewed_h, largest.width, largest.height, window);
}

// Where the window leaves the picture's region: its slack in analysis pixels
// scaled to the picture's, the centred place when the window is centred.
int placed_along(int window_at, int window_side, int analysis_side, int slack) noexcept {
  const int window_slack = analysis_side - window_side;
  if (window_slack <= 0 || window_at == analysis_side / 2 - window_side / 2) {
    return slack / 2;
  }
  const auto scaled = static_cast<std::int64_t>(window_at) * slack * 2;
  const auto at = (scaled + window_slack) / (static_cast<std::int64_t>(window_slack) * 2);
  return static_cast<int>(at < 0 ? 0 : (at > slack ? slack : at));
}

// The rectangle of the viewed picture that the window stands for: the
// smart rule's outward-rounded window, or for the detailed rule the largest
// rectangle of the thumbnail's ratio, placed along its free direction where
// the window lies.
CropRect window_rect(const Job &job, const SalientWindow &window, int viewed_w, int viewed_h) {
  if (job.rule != RegionRule::detailed) {
    return crop_for_window(window, viewed_w, viewed_h);
  }
  CropRect rect = centred_crop(viewed_w, viewed_h, job.width, job.height);
  rect.left = placed_along(window.x, window.w, window.analysis_w, viewed_w - rect.width);
  rect.top = placed_along(window.y, window.h, window.analysis_h, viewed_h - rect.height);
  return rect;
}

// The job's source as the decode stage sees it, its bytes read whole through
// one descriptor unless the caller holds them.
struct ReadSource {
  SourceBytes bytes;
  EncodedSource source{};

  int read(const JobSource &from) {
    if (from.bytes != nullptr) {
      source = EncodedSource{from.bytes, from.size, from.name};
      return 1;
    }
    const int read = from.fd >= 0 ? read_source_fd(from.fd, from.name, bytes)
                                  : read_source_at(from.dir_fd, from.path, from.name, bytes);
    if (read == 0) {
      return 0;
    }
    source = EncodedSource{bytes.data(), bytes.size(), from.name, &bytes};
    return 1;
  }
};

// The viewed picture's sides for a picture stored stored_w x stored_h.
void viewed_size(int orientation, int stored_w, int stored_h, int &viewed_w, int &viewed_h) {
  const bool swap = swaps_sides(orientation);
  viewed_w = swap ? stored_h : stored_w;
  viewed_h = swap ? stored_w : stored_h;
}

// A plan for a crop of the viewed picture, and where the resampler finds
// its read set: in place in a decoded picture, in the fast path's packed
// rows, or, for a picture stored turned, in the turned copy of its rows.
class Resampling {
public:
  explicit Resampling(int orientation) noexcept : orientation_(orientation) {}

  // Plans the crop rect of the viewed picture (viewed_w x viewed_h) to
  // width x height; a turned picture's read set is mapped into its stored
  // frame too.
  int plan(const CropRect &rect, int viewed_w, int viewed_h, int width, int height) {
    rect_ = rect;
    if (plan_.make(rect, viewed_w, viewed_h, width, height) == 0) {
      return 0;
    }
    return orientation_ == 1 ? 1 : turned_.make(plan_.read_set(), rect, orientation_);
  }

  // What the decoder is asked for, in the stored frame.
  [[nodiscard]] const ReadSet &stored_set() const noexcept {
    return orientation_ == 1 ? plan_.read_set() : turned_.stored();
  }
  [[nodiscard]] int stored_crop_width() const noexcept {
    return orientation_ == 1 ? rect_.width : turned_.stored_crop().width;
  }
  // Where the decoder records the stored read set's place.
  RegionPixels stored_pixels() noexcept {
    return orientation_ == 1 ? RegionPixels{plan_.row(), plan_.span_offset()}
                             : RegionPixels{turned_.row(), turned_.span_offset()};
  }

  // Delivers the stored read set of the picture in source into region.
  RegionDelivery decode(const EncodedSource &source, DecodedRegion &region) {
    return decode_region(source, stored_set(), stored_crop_width(), stored_pixels(), region);
  }

  // Points the stored row and span_offset at a whole decoded (stored) picture.
  void describe(Image &stored) noexcept {
    const RegionPixels where = stored_pixels();
    describe_in_place(stored.pixels(), stored_set(), where.row, where.span_offset);
  }

  // Once the stored row and span_offset are filled: turns the read set upright where the
  // picture is stored turned, releases the decoded pixels and resamples.
  Image run(DecodedRegion &region) {
    if (orientation_ == 1) {
      Image thumbnail = plan_.run();
      region.reset();
      return thumbnail;
    }
    if (turned_.turn(plan_.read_set(), plan_.row(), plan_.span_offset()) == 0) {
      return Image{};
    }
    // The turned copy is all the resampler reads.
    region.reset();
    return plan_.run();
  }

private:
  int orientation_;
  CropRect rect_{};
  ResizePlan plan_;
  TurnedReadSet turned_;
};

// The centred num:den crop of a whole decoded picture, planned and described
// where it lies.
int plan_centred_in_place(Image &picture, const Job &job, int orientation, Resampling &resampling) {
  int viewed_w = 0;
  int viewed_h = 0;
  viewed_size(orientation, picture.width(), picture.height(), viewed_w, viewed_h);
  CropRect rect{};
  int width = 0;
  int height = 0;
  if (centred_region(job, viewed_w, viewed_h, rect, width, height) == 0 ||
      resampling.plan(rect, viewed_w, viewed_h, width, height) == 0) {
    return 0;
  }
  resampling.describe(picture);
  return 1;
}

// The largest centred rectangle of ratio num:den of the viewed picture. The
// crop and the plan come from the header, so only the rows and columns the
// resampler reads are decoded where a fast path can.
Image centred_thumbnail(const EncodedSource &source, const Job &job, int orientation) {
  Resampling resampling(orientation);
  DecodedRegion region;
  int stored_w = 0;
  int stored_h = 0;
  switch (probe_header(source, stored_w, stored_h)) {
  case HeaderSize::refused:
    return Image{};
  case HeaderSize::known: {
    int viewed_w = 0;
    int viewed_h = 0;
    viewed_size(orientation, stored_w, stored_h, viewed_w, viewed_h);
    CropRect rect{};
    int width = 0;
    int height = 0;
    if (centred_region(job, viewed_w, viewed_h, rect, width, height) == 0 ||
        resampling.plan(rect, viewed_w, viewed_h, width, height) == 0) {
      return Image{};
    }
    const RegionDelivery delivery = resampling.decode(source, region);
    if (delivery == RegionDelivery::failed) {
      return Image{};
    }
    if (delivery == RegionDelivery::other_size &&
        plan_centred_in_place(region.picture, job, orientation, resampling) == 0) {
      return Image{};
    }
    break;
  }
  case HeaderSize::unknown:
    if (decode_picture(source, region.picture) == 0 ||
        plan_centred_in_place(region.picture, job, orientation, resampling) == 0) {
      return Image{};
    }
    break;
  }
  return resampling.run(region);
}

// The thumbnail of the window the search chose in the analysis picture, the
// window's crop planned on the viewed picture.
int plan_window(const SalientWindow &window, const Job &job, int viewed_w, int viewed_h,
                Resampling &resampling) {
  const CropRect rect = window_rect(job, window, viewed_w, viewed_h);
  return resampling.plan(rect, viewed_w, viewed_h, job.width, job.height);
}

// The window of a whole decoded (stored) picture: the search on the
// picture as viewed, unless it has a single place to try.
int window_in_picture(const Image &picture, const Job &job, int orientation,
                      SalientWindow &window) {
  int viewed_w = 0;
  int viewed_h = 0;
  viewed_size(orientation, picture.width(), picture.height(), viewed_w, viewed_h);
  if (whole_analysis_window(job, viewed_w, viewed_h, window)) {
    return 1;
  }
  return search_window(job, make_analysis_picture(picture, orientation), window);
}

// The smart thumbnail on a whole decoded (stored) picture: the window on the
// picture as viewed, then the window's crop read in place.
Image salient_in_picture(DecodedRegion &region, const Job &job, int orientation) {
  Image &picture = region.picture;
  SalientWindow window{};
  if (window_in_picture(picture, job, orientation, window) == 0) {
    return Image{};
  }
  int viewed_w = 0;
  int viewed_h = 0;
  viewed_size(orientation, picture.width(), picture.height(), viewed_w, viewed_h);
  Resampling resampling(orientation);
  if (plan_window(window, job, viewed_w, viewed_h, resampling) == 0) {
    return Image{};
  }
  resampling.describe(picture);
  return resampling.run(region);
}

// The window the search would choose if every place scored the same: the
// centred one, of the rule's size in the analysis picture of the viewed
// picture.
SalientWindow centred_window(const Job &job, int viewed_w, int viewed_h) {
  const AnalysisSize size = analysis_size(viewed_w, viewed_h);
  int w = job.width < size.w ? job.width : size.w;
  int h = job.height < size.h ? job.height : size.h;
  if (job.rule == RegionRule::detailed) {
    const CropRect largest = centred_crop(size.w, size.h, job.width, job.height);
    w = largest.width;
    h = largest.height;
  }
  return SalientWindow{(size.w - w) / 2, (size.h - h) / 2, w, h, size.w, size.h};
}

// Starts holding, for the second pass of smart, every row and column that
// the window's read set can take wherever the search puts it. A crop's
// rows follow from the window's place down the viewed picture alone, its
// columns from its place across it alone: the read sets of the window
// moved along each axis from the centre, in the stored frame, cover those
// of every place. The window keeps its size in analysis pixels, so each of
// its places reads the rows (columns) around the same lattice of centres,
// one per analysis pixel: a small part of the picture when it is reduced
// much. Nothing is held where that part is too large.
void hold_for_windows(const Job &job, int orientation, int stored_w, int stored_h, int viewed_w,
                      int viewed_h, HeldPixels &held) {
  const SalientWindow centred = centred_window(job, viewed_w, viewed_h);
  if (test_hooks::holding_refused() || !held.start(stored_w, stored_h)) {
    return;
  }
  for (int axis = 0; axis < 2; ++axis) {
    const int places = axis == 0 ? centred.analysis_w - centred.w : centred.analysis_h - centred.h;
    for (int at = 0; at <= places; ++at) {
      SalientWindow window = centred;
      (axis == 0 ? window.x : window.y) = at;
      Resampling candidate(orientation);
      if (plan_window(window, job, viewed_w, viewed_h, candidate) == 0) {
        // Nothing held: the window is decoded again. (Its message stays
        // only until a later stage's, or the job's success, replaces it.)
        held.reset();
        return;
      }
      held.add(candidate.stored_set());
    }
  }
  held.hold();
}

// What the first pass of smart feeds: the analysis sums, and the pixels
// the window's read set can take wherever the search puts it, so that it
// need not be decoded again. What to keep is planned once the first row
// arrives: never for a file no fast path streams.
struct FirstPass {
  const Job &job;
  int orientation;
  int stored_w, stored_h;
  int viewed_w, viewed_h;
  bool planned = false;
  AnalysisSums sums;
  HeldPixels held;
};

void add_streamed_row(void *context, int y, const unsigned char *pixels) {
  auto *pass = static_cast<FirstPass *>(context);
  if (!pass->planned) {
    pass->planned = true;
    hold_for_windows(pass->job, pass->orientation, pass->stored_w, pass->stored_h, pass->viewed_w,
                     pass->viewed_h, pass->held);
  }
  pass->sums.add_row(y, pixels);
  pass->held.add_row(y, pixels);
}

// The smart thumbnail. When the header's size leaves the search a single
// place to try, its window is known at once and the job is one read-set
// pass, as a centred one is. Otherwise, where a fast path takes the file,
// the analysis picture is summed from the rows as they are decoded, beside
// the pixels the window can read wherever it lies; the window's read set is
// read from those, or, where they would be too many, decoded in a second
// pass from the start of the file: the whole picture is never held.
// Otherwise the whole picture serves both.
Image salient_thumbnail(const EncodedSource &source, const Job &job, int orientation) {
  int stored_w = 0;
  int stored_h = 0;
  const HeaderSize size = probe_header(source, stored_w, stored_h);
  if (size == HeaderSize::refused) {
    return Image{};
  }
  DecodedRegion region;
  if (size == HeaderSize::known) {
    int viewed_w = 0;
    int viewed_h = 0;
    viewed_size(orientation, stored_w, stored_h, viewed_w, viewed_h);
    SalientWindow window{};
    FirstPass pass{job, orientation, stored_w, stored_h, viewed_w, viewed_h, false, {}, {}};
    bool found = whole_analysis_window(job, viewed_w, viewed_h, window);
    if (!found) {
      if (pass.sums.start(stored_w, stored_h, orientation) == 0) {
        set_err("out of memory");
        return Image{};
      }
      if (stream_rows(source, stored_w, stored_h, add_streamed_row, &pass)) {
        if (search_window(job, pass.sums.picture(), window) == 0) {
          return Image{};
        }
        found = true;
      }
    }
    if (found) {
      Resampling resampling(orientation);
      if (plan_window(window, job, viewed_w, viewed_h, resampling) == 0) {
        return Image{};
      }
      if (pass.held.describe(resampling.stored_set(), resampling.stored_pixels())) {
        test_hooks::held_pass_used();
        return resampling.run(region);
      }
      const RegionDelivery delivery = resampling.decode(source, region);
      if (delivery == RegionDelivery::failed) {
        return Image{};
      }
      if (delivery == RegionDelivery::delivered) {
        return resampling.run(region);
      }
      // stb's picture is not the size the fast path decoded: search it.
      return salient_in_picture(region, job, orientation);
    }
  }
  if (decode_picture(source, region.picture) == 0) {
    return Image{};
  }
  return salient_in_picture(region, job, orientation);
}

// The thumbnail turned to orientation 1..8's view; the picture was
// resampled in its stored frame.
Image turned_upright(const Image &stored, int orientation) {
  const bool swap = swaps_sides(orientation);
  const int width = swap ? stored.height() : stored.width();
  const int height = swap ? stored.width() : stored.height();
  auto *pixels = static_cast<unsigned char *>(
      heap_alloc(static_cast<std::size_t>(std::int64_t{width} * height * 4)));
  if (pixels == nullptr) {
    set_err("out of memory for %dx%d resize", width, height);
    return Image{};
  }
  const StoredPlace place = stored_place(orientation, stored.width(), stored.height());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char *from =
          stored.pixels() + (place.row(x, y) * stored.width() + place.column(x, y)) * 4;
      std::memcpy(pixels + (std::int64_t{y} * width + x) * 4, from, 4);
    }
  }
  return Image{width, height, pixels};
}

// Any rule with the widened kernel, which weighs every pixel of the crop:
// the whole picture is decoded, the region chosen on it as viewed and
// resampled in the frame it is stored in, and the thumbnail turned upright.
Image antialiased_thumbnail(const EncodedSource &source, const Job &job, int orientation) {
  Image picture;
  if (decode_picture(source, picture) == 0) {
    return Image{};
  }
  int viewed_w = 0;
  int viewed_h = 0;
  viewed_size(orientation, picture.width(), picture.height(), viewed_w, viewed_h);
  CropRect rect{};
  int width = job.width;
  int height = job.height;
  if (job.rule == RegionRule::salient || job.rule == RegionRule::detailed) {
    SalientWindow window{};
    if (window_in_picture(picture, job, orientation, window) == 0) {
      return Image{};
    }
    rect = window_rect(job, window, viewed_w, viewed_h);
  } else if (centred_region(job, viewed_w, viewed_h, rect, width, height) == 0) {
    return Image{};
  }
  const bool swap = swaps_sides(orientation);
  const CropRect stored =
      orientation == 1 ? rect : stored_rect(rect, orientation, picture.width(), picture.height());
  Image thumbnail =
      resize_antialiased(picture, stored, swap ? height : width, swap ? width : height);
  picture.reset();
  if (!thumbnail.valid() || orientation == 1) {
    return thumbnail;
  }
  return turned_upright(thumbnail, orientation);
}

int save(const Job &job, const Image &thumbnail) {
  const JobDestination &to = job.destination;
  const OutputFormat format = job.format_given ? job.format : output_format(to.path);
  if (to.fd >= 0) {
    return save_image_fd(to.fd, to.path, thumbnail, format, job.quality);
  }
  if (to.dir_fd >= 0) {
    return to.keep
               ? save_new_image_at_as(to.dir_fd, to.name, to.path, thumbnail, format, job.quality)
               : save_image_at_as(to.dir_fd, to.name, to.path, thumbnail, format, job.quality);
  }
  return to.keep ? save_new_image_as(to.path, thumbnail, format, job.quality)
                 : save_image_as(to.path, thumbnail, format, job.quality);
}

} // namespace

int run_operation(const Job &job) noexcept {
  Image thumbnail;
  {
    ReadSource read;
    if (read.read(job.source) == 0) {
      return 0;
    }
    int orientation = job.orientation;
    if (orientation == kOrientationFromTag) {
      orientation = orientation_of_bytes(read.source.bytes, read.source.size);
    }
    if (orientation < 1 || orientation > 8) {
      orientation = 1;
    }
    if (job.antialias) {
      thumbnail = antialiased_thumbnail(read.source, job, orientation);
    } else if (job.rule == RegionRule::salient || job.rule == RegionRule::detailed) {
      thumbnail = salient_thumbnail(read.source, job, orientation);
    } else {
      thumbnail = centred_thumbnail(read.source, job, orientation);
    }
    if (!thumbnail.valid()) {
      return 0;
    }
  }
  // The source's bytes are gone before the encoder allocates.
  const int saved = save(job, thumbnail);
  if (saved == 1) {
    clear_err();
  }
  return saved;
}

} // namespace tamsel::internal
