// The JPEG decoder's arithmetic after entropy decoding: the inverse DCT, the
// chroma upsamplers and the colour conversion to RGBA. Each kernel gives, byte
// for byte, what stb (stb_image, on x86-64 with its SSE2
// kernels) gives for the same input, so that a picture decoded here equals
// stb's. None allocates; none reads or writes outside the ranges its
// comment names.
//
// Region decoding: every kernel below is a pure function of its inputs per
// output byte, apart from the row's two ends (the upsamplers' edge samples).
// So a decoder that produces only part of a row passes the row's full width
// and the range it wants (first, count), and gets exactly the bytes a
// whole-row decode has there. stb's SIMD colour conversion handles
// the row in blocks of 8 pixels and its last width % 8 pixels with a scalar
// loop; the two forms give equal bytes for every input (the tests check all
// 2^24 inputs against stb's own two functions), so a range may
// start and end anywhere.
#pragma once

#include <cstdint>

#include "cpu.hpp"
#include "region.hpp"

namespace tamsel::internal::jpeg {

// --- Inverse DCT -------------------------------------------------------------

// Transforms one block of dequantised coefficients, in natural (row-major, not
// zigzag) order as stb holds them when it transforms a block, into
// 8 rows of 8 samples: row r at out + r * out_stride. The 16-bit wrap-around
// and saturation of stb's SSE2 transform are reproduced, so every
// coefficient value gives its bytes, extremes included.
void idct_block(std::uint8_t *out, int out_stride, const std::int16_t coefficients[64]) noexcept;

// idct_block's bytes for a block whose coefficients but the first (DC) are
// all zero, which give one value for all 64 samples; much cheaper, for a
// decoder that knows a block ended right after its DC term.
void idct_dc_block(std::uint8_t *out, int out_stride, std::int16_t dc) noexcept;

// --- Upsampling ----------------------------------------------------------------
//
// A component sampled hs times more sparsely across and vs times more sparsely
// down than the picture's densest component is expanded to full resolution one
// output row at a time. in_near is the component row nearest to the output row,
// in_far its neighbour on the other side (the decoder's row bookkeeping picks
// them); w is the component row's width in samples, ceil(picture_width / hs).
// The expanded row has w * hs samples. An upsampler returns the row: out, or
// in_near itself when no expansion is needed.

using Upsampler = const std::uint8_t *(*)(cpu::Isa isa, std::uint8_t *out,
                                          const std::uint8_t *in_near, const std::uint8_t *in_far,
                                          int w, int hs);

// No expansion: returns in_near.
const std::uint8_t *upsample_h1v1(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                  const std::uint8_t *in_far, int w, int hs) noexcept;
// Twice down: out[i] = (3 * near[i] + far[i] + 2) / 4; w samples.
const std::uint8_t *upsample_v2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t *in_far, int w, int hs) noexcept;
// Twice across, from in_near alone: a 3:1 triangle filter, the edge samples
// copied, and the second-to-last sample (3 * in[w - 2] + in[w - 1] + 2) / 4,
// the neighbours' weights swapped as stb has them.
const std::uint8_t *upsample_h2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                const std::uint8_t *in_far, int w, int hs) noexcept;
// Twice across and down (the vertical 3:1 mix, then the horizontal one).
const std::uint8_t *upsample_hv2(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                 const std::uint8_t *in_far, int w, int hs) noexcept;
// Every other factor: each sample of in_near repeated hs times (no filter; the
// vertical factor is served by the row bookkeeping repeating in_near).
const std::uint8_t *upsample_generic(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                     const std::uint8_t *in_far, int w, int hs) noexcept;

// The upsampler stb uses for a component with factors hs, vs (each
// 1..4, the picture's largest sampling factor divided by the component's):
// (1,1) none, (1,2) v2, (2,1) h2, (2,2) hv2, any other pair generic. So, for
// example, (2,4), (4,2), (3,1) and (1,4) get no filter at all, only
// repetition.
Upsampler choose_upsampler(int hs, int vs) noexcept;

// The range form of each upsampler, for a decoder that needs only some
// columns: the expanded samples first .. first + count - 1 (0 <= first,
// count >= 0, first + count <= w * hs), exactly as the whole-row upsampler
// gives them at those positions. Returns where they lie: in_near + first when
// no expansion is needed (out untouched), else out, whose bytes 0 .. count - 1
// it wrote. Reads in_near and in_far (from their row start) only in columns
// first / hs - 1 .. (first + count - 1) / hs + 1, clipped to 0 .. w - 1;
// in_far is not read by h2 and generic.
const std::uint8_t *upsample_range(cpu::Isa isa, std::uint8_t *out, const std::uint8_t *in_near,
                                   const std::uint8_t *in_far, int w, int hs, int vs, int first,
                                   int count) noexcept;

// --- Colour conversion -----------------------------------------------------------

// How stb turns a picture's full-resolution component rows into
// RGBA (alpha 255) when four channels are asked for.
enum class OutputKind : std::uint8_t {
  grey,   // 1 component: r = g = b = Y
  rgb,    // 3 components stored as R, G, B: copied
  ycbcr,  // 3 components YCbCr, or 4 with an Adobe transform other than 0 and 2
          // (the fourth is ignored): fixed-point YCbCr to RGB
  cmyk,   // 4 components, Adobe transform 0: each of C, M, Y scaled by K
  ycck,   // 4 components, Adobe transform 2: YCbCr to RGB, inverted, scaled by K
  invalid // a component count stb does not decode (not 1, 3 or 4)
};

// Decides the kind from the frame's component count, the Adobe APP14 marker's
// transform byte (-1 when the file has no such marker, else the byte, 0..255),
// whether a JFIF APP0 marker was seen, and whether the three components' ids
// are 'R', 'G', 'B' in that order. A 3-component file is taken as RGB when its
// ids say so, or when it has Adobe transform 0 and no JFIF marker.
OutputKind output_kind(int component_count, int app14_color_transform, bool jfif,
                       bool component_ids_rgb) noexcept;

// Writes pixels first .. first + count - 1 of a picture row to
// rgba[0 .. 4 * count - 1]. component_rows[c] points at the start (column 0)
// of component c's full-resolution row (as an upsampler returned it); only
// columns first .. first + count - 1 are read, of as many components as the
// kind uses (1, 3 or 4). kind is never invalid.
void convert_row(cpu::Isa isa, std::uint8_t *rgba, const std::uint8_t *const *component_rows,
                 int first, int count, OutputKind kind) noexcept;

// --- A read set's spans -------------------------------------------------------
//
// A thumbnail's read set holds many short column spans per row (six columns
// each for a strong reduction), where one kernel call per span costs more
// than the samples themselves. These two take all spans of a row (ascending,
// disjoint, each count >= 0) and cover spans that lie close together with one
// range, which gives the same bytes, since every kernel gives a range the
// whole row's bytes. They read the input rows in the columns between close
// spans as well, which must therefore hold initialised bytes (any values; the
// samples made from them are not handed over).

// Spans closer than this many columns are covered by one range.
inline constexpr int kSpanMergeGap = 64;

// Expands the spans' columns of one row, as upsample_range does for each:
// into out_row at their own columns (out_row is a whole expanded row, w * hs
// samples); columns between close spans may be written too. Returns the row
// holding the samples at their columns: in_near when no expansion is needed,
// else out_row.
const std::uint8_t *upsample_spans(cpu::Isa isa, std::uint8_t *out_row, const std::uint8_t *in_near,
                                   const std::uint8_t *in_far, int w, int hs, int vs,
                                   const ColumnSpan *spans, int span_count) noexcept;

// Converts the spans' pixels of one row, as convert_row does for each, span s
// to row + 4 * span_offset[s]. scratch holds 4 bytes per pixel of the widest
// range of close spans (4 * picture width always suffices) and is used only
// for ranges of several spans.
void convert_spans(cpu::Isa isa, std::uint8_t *row, const std::int64_t *span_offset,
                   const std::uint8_t *const *component_rows, const ColumnSpan *spans,
                   int span_count, OutputKind kind, std::uint8_t *scratch) noexcept;

} // namespace tamsel::internal::jpeg
