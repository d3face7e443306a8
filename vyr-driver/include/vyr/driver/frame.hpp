// Tile image framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <vyr/driver/error.hpp>

namespace vyr::driver {

inline constexpr std::size_t FRAME_SIZE = 1024, FRAME_HEADER_SIZE = 16, FRAME_TRAILER_SIZE = 16,
                             FRAME_PAYLOAD_SIZE = 992;
inline constexpr std::uint32_t FRAME_FINAL_FLAG = 0x08000000;

[[nodiscard]] Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                           std::span<const std::uint8_t> image);

}  // namespace vyr::driver
