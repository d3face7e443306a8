// Pinned host staging memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vyr/driver/error.hpp>

namespace vyr::driver {

// A private anonymous mapping, pre-faulted and zero-filled at creation so that every page is
// present before the device uses it; no page locking is requested. Move-only: the last owner
// removes the mapping, once, with the length that was requested.
class HostBuffer {
 public:
  // Failure: Io "allocate pinned host buffer" with the errno of the refused mapping (a size of 0
  // is refused by Linux with EINVAL). No limit of its own is placed on `size`.
  [[nodiscard]] static Result<HostBuffer> create(std::uint64_t size);

  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  ~HostBuffer();

  // The whole buffer, exactly the requested size; valid while this buffer holds the mapping.
  // A moved-from buffer has no bytes.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data, size}; }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() noexcept { return {data, size}; }

 private:
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "byte counts are 64-bit");

  HostBuffer(std::uint8_t* mapping, std::uint64_t length) noexcept : data(mapping), size(length) {}

  std::uint8_t* data;  // page-aligned, as the mapping returned it; null once moved from
  std::uint64_t size;  // as requested, not rounded up to whole pages
};

}  // namespace vyr::driver
