// Host-call staging: the page table that places staging pages in a HostBuffer, and output
// capture into the host data image. Library-private.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>
#include <vyr/driver/error.hpp>
#include <vyr/driver/host_buffer.hpp>
#include <vyr/package.hpp>

namespace vyr::driver {

// Where one staging page lies inside the staging buffer's bytes.
struct HostPageRange {
  std::uint64_t offset;
  std::uint64_t size;
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};
// Host page index to its placement; looked up by key only.
using PageTable = std::unordered_map<std::uint32_t, HostPageRange>;
struct ByteRange {  // half-open
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// The image that output capture fills at each slice's file offset, and the number of slices
// captured into it so far.
struct HostDataImage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t capture_count = 0;
  friend bool operator==(const HostDataImage&, const HostDataImage&) = default;
};

// The slice's bytes in the staging buffer. Failures: Invalid "missing host page <page>",
// Invalid "host slice exceeds page <page>" (the slice reaches past its page, or its end does not
// fit in 64 bits). The range is not compared with any buffer. For a page entry that itself lies
// past the end of the address space the two sums saturate at 2^64 - 1 instead of wrapping, so
// that such a range can never look like one inside a buffer.
[[nodiscard]] Result<ByteRange> host_slice_range(const PageTable& pages,
                                                 const package::HostSlice& slice);

// Fences, then copies the slices into `output` one by one in list order, counting each (also a
// zero-size one). Besides the errors of host_slice_range, a slice is refused with Invalid "host
// slice exceeds staging buffer" when its range ends past `storage`, then with Invalid "host slice
// exceeds host data image" when its file offset plus size ends past the image (or does not fit
// in 64 bits). The first refusal ends the capture: the slices before it stay copied and
// counted, the refused one and those after it are untouched. Allocates only for an error.
[[nodiscard]] Result<void> capture_output(const HostBuffer& storage, const PageTable& pages,
                                          std::span<const package::HostSlice> slices,
                                          HostDataImage& output);

struct BlockCopier;

// capture_output with the block copies given instead of this machine's, so that tests can reach
// each copy and the switch to streaming stores with small captures.
[[nodiscard]] Result<void> capture_output_with(const BlockCopier& copier, const HostBuffer& storage,
                                               const PageTable& pages,
                                               std::span<const package::HostSlice> slices,
                                               HostDataImage& output);

}  // namespace vyr::driver
