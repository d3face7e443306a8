// Saturating 64-bit arithmetic for offsets and sizes. Not installed.
#pragma once

#include <cstdint>
#include <limits>

namespace vyr::driver {

// a + b, or 2^64 - 1 when the sum does not fit: never a wrapped value.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace vyr::driver
