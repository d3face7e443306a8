#include <algorithm>
#include <span>
#include <vector>
#include <vyr/driver/host_call.hpp>

#include "saturating.hpp"

namespace vyr::driver {

namespace {

// One slice already walked: its page and its byte range within that page.
struct WalkedRange {
  std::uint32_t page;
  std::uint64_t start;
  std::uint64_t end;
};

// Whether `walked` overlaps an earlier range: same page, and each range starts strictly before
// the other ends, so ranges that only touch do not overlap. This scan is the cost of the check
// (it grows with the square of the slices); std::any_of is kept over the ranges version for
// libstdc++'s unrolled search, about a third faster here.
bool overlaps_any(std::span<const WalkedRange> earlier, const WalkedRange& walked) noexcept {
  // NOLINTNEXTLINE(modernize-use-ranges)
  return std::any_of(earlier.begin(), earlier.end(), [&walked](const WalkedRange& range) {
    return range.page == walked.page && walked.start < range.end && range.start < walked.end;
  });
}

}  // namespace

std::uint64_t host_data_size(std::span<const package::HostSlice> slices) noexcept {
  std::uint64_t size = 0;
  for (const package::HostSlice& slice : slices) {
    size = std::max(size, saturating_add(slice.file_offset, slice.size));
  }
  return size;
}

bool host_call_reuses_storage(const package::HostCall& call) {
  std::vector<WalkedRange> ranges;
  ranges.reserve(call.inputs.size() + call.outputs.size());

  const auto overlaps_earlier = [&ranges](const package::HostSlice& slice) {
    const WalkedRange walked{slice.page, slice.page_offset,
                             saturating_add(slice.page_offset, slice.size)};
    const bool overlaps = overlaps_any(ranges, walked);
    ranges.push_back(walked);
    return overlaps;
  };

  return std::ranges::any_of(call.inputs, overlaps_earlier) ||
         std::ranges::any_of(call.outputs, overlaps_earlier);
}

}  // namespace vyr::driver
