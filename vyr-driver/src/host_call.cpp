#include <algorithm>
#include <limits>
#include <vector>
#include <vyr/driver/host_call.hpp>

namespace vyr::driver {

namespace {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// One slice already walked: its page and its byte range within that page.
struct WalkedRange {
  std::uint32_t page;
  std::uint64_t start;
  std::uint64_t end;
};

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
    const std::uint64_t end = saturating_add(slice.page_offset, slice.size);
    const bool overlaps = std::any_of(ranges.begin(), ranges.end(), [&](const WalkedRange& r) {
      return r.page == slice.page && slice.page_offset < r.end && r.start < end;
    });
    ranges.push_back(WalkedRange{slice.page, slice.page_offset, end});
    return overlaps;
  };

  return std::any_of(call.inputs.begin(), call.inputs.end(), overlaps_earlier) ||
         std::any_of(call.outputs.begin(), call.outputs.end(), overlaps_earlier);
}

}  // namespace vyr::driver
