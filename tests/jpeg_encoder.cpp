/*
 * Turns a Recipe into a JPEG file in memory with libjpeg. encode() drives the work: it paints one
 * plane of synthetic samples per component, builds the list of scans, hands both to run_encoder
 * and copies the finished bytes into a vector. The planes and the scan list must stay alive until
 * compression ends, because libjpeg is given pointers to them. An error inside libjpeg comes back
 * as a long jump and leaves encode() with an empty result and the message.
 */
#include "jpeg_encoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace tamsel::test::jpeg {
namespace {

const char *colour_name(Colour colour) {
  switch (colour) {
  case Colour::Grey:
    return "grey";
  case Colour::YCbCr:
    return "ycbcr";
  case Colour::YCbCrAdobe:
    return "ycbcr-adobe";
  case Colour::Rgb:
    return "rgb-adobe";
  case Colour::RgbIds:
    return "rgb-ids";
  case Colour::Adobe0WithJfif:
    return "adobe0-jfif";
  case Colour::Cmyk:
    return "cmyk";
  case Colour::Ycck:
    return "ycck";
  case Colour::FourPlain:
    return "four-plain";
  }
  // Reached only by a value outside the enumeration. With no default label, a compiler can warn
  // about an enumerator that lacks its case.
  return "?";
}

const char *script_name(Script script) {
  switch (script) {
  case Script::Sequential:
    return "sequential";
  case Script::SequentialOptimised:
    return "sequential-optimised";
  case Script::SequentialPerComponent:
    return "sequential-per-component";
  case Script::SimpleProgression:
    return "progressive";
  case Script::SuccessiveApproximation:
    return "successive-approximation";
  case Script::SpectralSplit:
    return "spectral-split";
  case Script::DcPerComponent:
    return "dc-per-component";
  case Script::DcOnly:
    return "dc-only";
  }
  return "?";
}

const char *pattern_name(Pattern pattern) {
  switch (pattern) {
  case Pattern::Gradient:
    return "gradient";
  case Pattern::Noise:
    return "noise";
  case Pattern::Edges:
    return "edges";
  }
  return "?";
}

// A sample of component c at picture position (x, y): smooth ramps, noise
// that defeats prediction, or hard edges that ring after the transform.
unsigned char sample(Pattern pattern, int x, int y, int c, int width, int height) {
  switch (pattern) {
  case Pattern::Gradient: {
    // Dividing by width - 1 lets the last column reach 255, and a width of 1 divides by 1 instead
    // of 0.
    const int ramp_x = x * 255 / (width > 1 ? width - 1 : 1);
    const int ramp_y = y * 255 / (height > 1 ? height - 1 : 1);
    const int ramps[4] = {(ramp_x + ramp_y) / 2, ramp_y, 255 - ramp_x, (ramp_x * 3 + ramp_y) / 4};
    // Planes are padded to whole MCUs, so x and y can pass the picture's edge. At width 8, x = 15
    // gives a ramp of 546, and 255 - 546 is negative; both need the clamp.
    return static_cast<unsigned char>(ramps[c] < 0 ? 0 : ramps[c] > 255 ? 255 : ramps[c]);
  }
  case Pattern::Noise: {
    // Unsigned arithmetic wraps, so a position and component give the same value on each run. The
    // + 1 keeps component 0 from losing its term.
    unsigned v = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                 static_cast<unsigned>(c + 1) * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return static_cast<unsigned char>(v);
  }
  case Pattern::Edges: {
    // A checkerboard of cells three samples wide and two high, shifted by one column per
    // component. Component 1 alternates between 235 and 9.
    const bool on = (((x + c) / 3) + (y / 2)) % 2 == 0;
    return static_cast<unsigned char>(on ? 255 - c * 20 : c * 9);
  }
  }
  return 0;
}

// base must stay the first member: libjpeg holds only a pointer to it, and on_error casts that
// pointer back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never return. The text is formatted before the jump, while
// cinfo still describes the error.
void on_error(j_common_ptr cinfo) {
  auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

// Drops warnings and traces, which libjpeg's default handler would count or print.
void on_message(j_common_ptr, int) {}

// The scans of a script for n components; false for the encoder's defaults.
int build_script(Script script, int n, jpeg_scan_info *scans) {
  int count = 0;
  // Appends one scan of comps consecutive components. Ss to Se is the band of zigzag coefficients;
  // Ah and Al are the low bits left out before and after this scan, with Ah = 0 marking a first
  // pass.
  auto add = [&](int comps, int first, int ss, int se, int ah, int al) {
    jpeg_scan_info &s = scans[count++];
    s.comps_in_scan = comps;
    for (int i = 0; i < comps; ++i) {
      s.component_index[i] = first + i;
    }
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
  };
  switch (script) {
  case Script::SequentialPerComponent:
    // The full band 0 to 63 without approximation keeps the file sequential; a narrower band would
    // make libjpeg treat the script as progressive.
    for (int c = 0; c < n; ++c) {
      add(1, c, 0, 63, 0, 0);
    }
    break;
  case Script::SuccessiveApproximation:
    // DC first goes out without its lowest bit and AC without its lowest two. Each later pass adds
    // one bit, so Ah must equal the Al of the pass before it. AC scans may hold one component
    // only.
    add(n, 0, 0, 0, 0, 1);
    for (int c = 0; c < n; ++c) {
      add(1, c, 1, 63, 0, 2);
    }
    for (int c = n - 1; c >= 0; --c) {
      add(1, c, 1, 63, 2, 1);
    }
    add(n, 0, 0, 0, 1, 0);
    for (int c = 0; c < n; ++c) {
      add(1, c, 1, 63, 1, 0);
    }
    break;
  case Script::SpectralSplit:
    add(n, 0, 0, 0, 0, 0);
    // Components run backwards and the middle band comes last. Bands 1-2, 10-63 and 3-9 still
    // cover each AC coefficient once, after the DC scan they depend on.
    for (int c = n - 1; c >= 0; --c) {
      add(1, c, 1, 2, 0, 0);
      add(1, c, 10, 63, 0, 0);
      add(1, c, 3, 9, 0, 0);
    }
    break;
  case Script::DcPerComponent:
    for (int c = 0; c < n; ++c) {
      add(1, c, 0, 0, 0, 0);
    }
    for (int c = 0; c < n; ++c) {
      add(1, c, 1, 63, 0, 0);
    }
    break;
  case Script::DcOnly:
    add(n, 0, 0, 0, 0, 0);
    break;
  // The remaining scripts leave the count at 0, which tells run_encoder not to install a scan
  // list.
  default:
    break;
  }
  return count;
}

// rows points into samples. Moving the struct keeps those pointers valid, since the vectors hand
// over their storage; a copy would still point into the original.
struct Planes {
  std::vector<Bytes> samples;
  std::vector<std::vector<JSAMPROW>> rows;
  int rows_per_imcu[4] = {};
};

Planes make_planes(const Recipe &recipe) {
  const int n = component_count(recipe.colour);
  int h_max = 1, v_max = 1;
  for (int c = 0; c < n; ++c) {
    h_max = recipe.sampling.h[c] > h_max ? recipe.sampling.h[c] : h_max;
    v_max = recipe.sampling.v[c] > v_max ? recipe.sampling.v[c] : v_max;
  }
  // Rounds up to whole MCUs. Width 33 with h_max 2 gives (33 + 15) / 16 = 3 MCUs, so a component
  // with factor 2 is 48 samples wide and one with factor 1 is 24.
  const int mcus_x = (recipe.width + h_max * 8 - 1) / (h_max * 8);
  const int mcus_y = (recipe.height + v_max * 8 - 1) / (v_max * 8);
  Planes planes;
  planes.samples.resize(n);
  planes.rows.resize(n);
  for (int c = 0; c < n; ++c) {
    const int hc = recipe.sampling.h[c], vc = recipe.sampling.v[c];
    const int plane_w = mcus_x * hc * 8, plane_h = mcus_y * vc * 8;
    planes.rows_per_imcu[c] = vc * 8;
    planes.samples[c].resize(static_cast<std::size_t>(plane_w) * plane_h);
    for (int y = 0; y < plane_h; ++y) {
      unsigned char *row = planes.samples[c].data() + static_cast<std::size_t>(y) * plane_w;
      planes.rows[c].push_back(row);
      for (int x = 0; x < plane_w; ++x) {
        // Maps a plane sample back to picture coordinates, so subsampled components show the same
        // pattern. With h_max 3 and factor 2, sample 5 is taken at x = 7.
        row[x] =
            sample(recipe.pattern, x * h_max / hc, y * v_max / vc, c, recipe.width, recipe.height);
      }
    }
  }
  return planes;
}

// Kept apart from any object with a destructor: the encoder reports its
// errors by a long jump out of here.
bool run_encoder(const Recipe &recipe, Planes &planes, jpeg_scan_info *scans, int scan_count,
                 unsigned char **buffer, unsigned long *size, char *message) {
  jpeg_compress_struct cinfo;
  ErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.emit_message = on_message;
  errors.message[0] = '\0';
  // Must come before the first libjpeg call that can fail. on_error lands here with 1, and the
  // message is copied out because errors dies with this function.
  if (setjmp(errors.jump)) {
    std::strcpy(message, errors.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  const int n = component_count(recipe.colour);
  cinfo.image_width = static_cast<JDIMENSION>(recipe.width);
  cinfo.image_height = static_cast<JDIMENSION>(recipe.height);
  cinfo.input_components = n;
  // jpeg_set_defaults reads the input colour space, so it has to be set first.
  cinfo.in_color_space = n == 1 ? JCS_GRAYSCALE : n == 3 ? JCS_YCbCr : JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  // jpeg_set_colorspace resets the marker flags and component ids, so each override follows it.
  switch (recipe.colour) {
  case Colour::Grey:
    jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    break;
  case Colour::YCbCr:
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    break;
  case Colour::YCbCrAdobe:
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.write_JFIF_header = FALSE;
    cinfo.write_Adobe_marker = TRUE;
    break;
  case Colour::Rgb:
    jpeg_set_colorspace(&cinfo, JCS_RGB);
    break;
  case Colour::RgbIds:
    jpeg_set_colorspace(&cinfo, JCS_RGB);
    cinfo.write_Adobe_marker = FALSE;
    break;
  case Colour::Adobe0WithJfif:
    jpeg_set_colorspace(&cinfo, JCS_RGB);
    cinfo.write_JFIF_header = TRUE;
    for (int c = 0; c < 3; ++c) {
      cinfo.comp_info[c].component_id = c + 1;
    }
    break;
  case Colour::Cmyk:
    jpeg_set_colorspace(&cinfo, JCS_CMYK);
    break;
  case Colour::Ycck:
    jpeg_set_colorspace(&cinfo, JCS_YCCK);
    break;
  case Colour::FourPlain:
    jpeg_set_colorspace(&cinfo, JCS_CMYK);
    cinfo.write_Adobe_marker = FALSE;
    break;
  }
  // Set after the colour space, whose call installs sampling factors of its own.
  for (int c = 0; c < n; ++c) {
    cinfo.comp_info[c].h_samp_factor = recipe.sampling.h[c];
    cinfo.comp_info[c].v_samp_factor = recipe.sampling.v[c];
  }
  // Below quality 25 the tables need 16-bit entries and an extended frame.
  jpeg_set_quality(&cinfo, recipe.quality, recipe.quality >= 25 ? TRUE : FALSE);
  cinfo.raw_data_in = TRUE;
  cinfo.restart_interval = static_cast<unsigned>(recipe.restart_interval);
  cinfo.optimize_coding = recipe.script == Script::SequentialOptimised ? TRUE : FALSE;
  cinfo.arith_code = recipe.arithmetic ? TRUE : FALSE;
  if (recipe.script == Script::SimpleProgression) {
    jpeg_simple_progression(&cinfo);
  } else if (scan_count > 0) {
    // Only the pointer is kept, and later scans are written as late as jpeg_finish_compress.
    cinfo.scan_info = scans;
    cinfo.num_scans = scan_count;
  }
  jpeg_start_compress(&cinfo, TRUE);
  // One call takes one row of MCUs: 16 lines for a vertical factor of 2. libjpeg works out the
  // maximum factor in jpeg_start_compress, so it is read afterwards.
  const int lines = static_cast<int>(cinfo.max_v_samp_factor) * DCTSIZE;
  // next_scanline advances by a full MCU row. Height 17 at 16 lines takes two calls, matching the
  // two MCU rows make_planes filled.
  for (int imcu = 0; cinfo.next_scanline < cinfo.image_height; ++imcu) {
    JSAMPARRAY components[4];
    for (int c = 0; c < n; ++c) {
      components[c] = planes.rows[c].data() + imcu * planes.rows_per_imcu[c];
    }
    jpeg_write_raw_data(&cinfo, components, static_cast<JDIMENSION>(lines));
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

} // namespace

int component_count(Colour colour) {
  switch (colour) {
  case Colour::Grey:
    return 1;
  case Colour::Cmyk:
  case Colour::Ycck:
  case Colour::FourPlain:
    return 4;
  default:
    return 3;
  }
}

int blocks_per_mcu(const Recipe &recipe) {
  const int n = component_count(recipe.colour);
  // A single component is never interleaved, so its MCU is one block whatever its factors. A 2x2,
  // 1x1, 1x1 picture has 4 + 1 + 1 = 6.
  if (n == 1) {
    return 1;
  }
  int blocks = 0;
  for (int c = 0; c < n; ++c) {
    blocks += recipe.sampling.h[c] * recipe.sampling.v[c];
  }
  return blocks;
}

std::string describe(const Recipe &recipe) {
  char text[200];
  std::snprintf(text, sizeof text, "%s %s %s%s rst%d %dx%d q%d %s", colour_name(recipe.colour),
                recipe.sampling.name, script_name(recipe.script),
                recipe.arithmetic ? " arithmetic" : "", recipe.restart_interval, recipe.width,
                recipe.height, recipe.quality, pattern_name(recipe.pattern));
  return text;
}

Bytes encode(const Recipe &recipe, std::string *error) {
  Planes planes = make_planes(recipe);
  // The longest script, successive approximation with four components, fills 14 entries.
  jpeg_scan_info scans[64];
  const int scan_count = build_script(recipe.script, component_count(recipe.colour), scans);
  // Null and zero make jpeg_mem_dest allocate its own buffer; the final address and length are
  // stored here when compression finishes.
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = "";
  const bool ok = run_encoder(recipe, planes, scans, scan_count, &buffer, &size, message);
  Bytes out;
  if (ok) {
    out.assign(buffer, buffer + size);
  } else if (error != nullptr) {
    *error = message;
  }
  std::free(buffer);
  return out;
}

} // namespace tamsel::test::jpeg
