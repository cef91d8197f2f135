// A row's spans through the kernels, close spans as one range: the kernels
// give every range the whole row's bytes, so a covering range gives each span
// exactly its own bytes, for one call instead of one per span.
#include <cstddef>
#include <cstring>

#include "decode/jpeg_kernels.hpp"

namespace tamsel::internal::jpeg {
namespace {

// The spans from `from` up to the returned index lie closer than the merge
// gap one after another.
int run_end(const ColumnSpan *spans, int span_count, int from) noexcept {
  int to = from + 1;
  while (to < span_count &&
         std::int64_t{spans[to].first} - (std::int64_t{spans[to - 1].first} + spans[to - 1].count) <
             kSpanMergeGap) {
    ++to;
  }
  return to;
}

// count RGBA pixels; spans are short, so inline copies beat a memcpy call.
void copy_pixels(std::uint8_t *to, const std::uint8_t *from, int count) noexcept {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= count; i += 4) {
    std::memcpy(to + i * 4, from + i * 4, 16);
  }
  for (; i < count; ++i) {
    std::memcpy(to + i * 4, from + i * 4, 4);
  }
}

} // namespace

const std::uint8_t *upsample_spans(cpu::Isa isa, std::uint8_t *out_row, const std::uint8_t *in_near,
                                   const std::uint8_t *in_far, int w, int hs, int vs,
                                   const ColumnSpan *spans, int span_count) noexcept {
  if (choose_upsampler(hs, vs) == upsample_h1v1) {
    return in_near;
  }
  for (int s = 0; s < span_count;) {
    const int end = run_end(spans, span_count, s);
    const int first = spans[s].first;
    const int count = spans[end - 1].first + spans[end - 1].count - first;
    upsample_range(isa, out_row + first, in_near, in_far, w, hs, vs, first, count);
    s = end;
  }
  return out_row;
}

void convert_spans(cpu::Isa isa, std::uint8_t *row, const std::int64_t *span_offset,
                   const std::uint8_t *const *component_rows, const ColumnSpan *spans,
                   int span_count, OutputKind kind, std::uint8_t *scratch) noexcept {
  for (int s = 0; s < span_count;) {
    const int end = run_end(spans, span_count, s);
    if (end == s + 1) {
      convert_row(isa, row + span_offset[s] * 4, component_rows, spans[s].first, spans[s].count,
                  kind);
    } else {
      const int first = spans[s].first;
      const int count = spans[end - 1].first + spans[end - 1].count - first;
      convert_row(isa, scratch, component_rows, first, count, kind);
      for (int t = s; t < end; ++t) {
        copy_pixels(row + span_offset[t] * 4,
                    scratch + (std::ptrdiff_t{spans[t].first} - first) * 4, spans[t].count);
      }
    }
    s = end;
  }
}

} // namespace tamsel::internal::jpeg
