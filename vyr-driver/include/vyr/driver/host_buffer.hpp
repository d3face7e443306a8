// Pinned host staging memory.
#pragma once

#include <cstdint>
#include <span>
#include <vyr/driver/error.hpp>

namespace vyr::driver {

class HostBuffer {
 public:
  [[nodiscard]] static Result<HostBuffer> create(std::uint64_t size);
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() noexcept;
};

}  // namespace vyr::driver
