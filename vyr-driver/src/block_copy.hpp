// Block copies of device output into host memory. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vyr::driver {

// From this many bytes on, copy_block streams. Below it the bytes mostly stay in the caches, where
// memcpy is as fast or faster; above it memcpy's cached stores, and its slow path when source and
// destination differ in alignment, lose to streaming (measured by host_bench's size sweep).
inline constexpr std::size_t STREAMING_COPY_MIN_SIZE = std::size_t{8} << 20U;

// Copies `size` bytes from `source` to `destination`, which must not overlap and must be valid
// (also for 0 bytes). On x86-64 an SSE2 loop of unaligned loads and non-temporal stores after a
// head that brings the destination to a cache line, reading the source as four 4 KiB streams
// side by side, then an ordinary tail; the stores are fenced before it returns. memcpy elsewhere.
void streaming_copy(std::uint8_t* destination, const std::uint8_t* source,
                    std::size_t size) noexcept;

// memcpy below STREAMING_COPY_MIN_SIZE, streaming_copy from it on.
inline void copy_block(std::uint8_t* destination, const std::uint8_t* source,
                       std::size_t size) noexcept {
  if (size < STREAMING_COPY_MIN_SIZE) {
    std::memcpy(destination, source, size);
  } else {
    streaming_copy(destination, source, size);
  }
}

}  // namespace vyr::driver
