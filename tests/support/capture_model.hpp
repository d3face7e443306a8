// Plain models of host staging, shared by the unit tests and the fuzzers: slice resolution in
// 128-bit arithmetic, capture and block copies byte by byte. Header-only, so that the fuzz
// build, which has no test support library, can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <vyr/package.hpp>

#include "host_staging.hpp"

namespace vyr::test {

__extension__ typedef unsigned __int128 Wide;

// Host page index to placement; a later entry for an index replaces the earlier one, as
// insert_or_assign does.
using ModelPages = std::map<std::uint32_t, driver::HostPageRange>;

// `value`, or 2^64 - 1 when it does not fit in 64 bits.
inline std::uint64_t saturate(Wide value) {
  return value > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(value);
}

// `source` into `destination`, one byte after the other; both are as long.
inline void model_copy(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    destination[i] = source[i];
  }
}

// A slice's staging range (with ends saturated at 2^64 - 1), or the text of its refusal.
struct ModelRange {
  std::optional<driver::ByteRange> range;
  std::string error;
};

inline ModelRange model_slice_range(const ModelPages& pages, const package::HostSlice& slice) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) {
    return {std::nullopt, "missing host page " + std::to_string(slice.page)};
  }
  if (Wide{slice.page_offset} + slice.size > page->second.size) {
    return {std::nullopt, "host slice exceeds page " + std::to_string(slice.page)};
  }
  const Wide start = Wide{page->second.offset} + slice.page_offset;
  return {driver::ByteRange{saturate(start), saturate(start + slice.size)}, {}};
}

// The image, the count and the refusal that ended the captures so far, if any.
struct ModelCapture {
  std::vector<std::uint8_t> image;
  std::uint64_t count = 0;
  std::optional<std::string> error;
};

// One capture of `slices` into `state`: each slice checked against its page, the staging
// buffer and the image, in that order, then copied and counted; the first refusal ends it.
inline ModelCapture model_capture(std::span<const std::uint8_t> staging, const ModelPages& pages,
                                  std::span<const package::HostSlice> slices, ModelCapture state) {
  for (const package::HostSlice& slice : slices) {
    const ModelRange resolved = model_slice_range(pages, slice);
    if (!resolved.range) {
      state.error = resolved.error;
      return state;
    }
    if (Wide{resolved.range->start} + slice.size > staging.size()) {
      state.error = "host slice exceeds staging buffer";
      return state;
    }
    if (Wide{slice.file_offset} + slice.size > state.image.size()) {
      state.error = "host slice exceeds host data image";
      return state;
    }
    model_copy(std::span(state.image).subspan(slice.file_offset, slice.size),
               staging.subspan(resolved.range->start, slice.size));
    ++state.count;
  }
  return state;
}

}  // namespace vyr::test
