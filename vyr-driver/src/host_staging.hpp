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

struct HostPageRange {
  std::uint64_t offset;
  std::uint64_t size;
};
using PageTable = std::unordered_map<std::uint32_t, HostPageRange>;
struct ByteRange {  // half-open
  std::uint64_t start;
  std::uint64_t end;
};
struct HostDataImage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t capture_count = 0;
};

[[nodiscard]] Result<ByteRange> host_slice_range(const PageTable& pages,
                                                 const package::HostSlice& slice);
[[nodiscard]] Result<void> capture_output(const HostBuffer& storage, const PageTable& pages,
                                          std::span<const package::HostSlice> slices,
                                          HostDataImage& output);

}  // namespace vyr::driver
