// Tile image framing: a tile image cut into 1024-byte frames addressed to one physical tile.
//
// Each frame is a 16-byte header of four little-endian 32-bit words (frame index from 0,
// physical tile, flags, a reserved zero), up to 992 image bytes (the last frame zero-padded) and
// a 16-byte trailer of 0xff. Only the last frame carries FRAME_FINAL_FLAG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <vyr/driver/error.hpp>

namespace vyr::driver {

inline constexpr std::size_t FRAME_SIZE = 1024, FRAME_HEADER_SIZE = 16, FRAME_TRAILER_SIZE = 16,
                             FRAME_PAYLOAD_SIZE = 992;
inline constexpr std::uint32_t FRAME_FINAL_FLAG = 0x08000000;

static_assert(FRAME_PAYLOAD_SIZE == FRAME_SIZE - FRAME_HEADER_SIZE - FRAME_TRAILER_SIZE);

// Frames needed for an image of `image_size` bytes: the size divided by the payload, rounded up.
// Written without `image_size + 991`, so it holds for every 64-bit size.
[[nodiscard]] constexpr std::uint64_t frame_count(std::uint64_t image_size) noexcept {
  return image_size / FRAME_PAYLOAD_SIZE + (image_size % FRAME_PAYLOAD_SIZE == 0 ? 0 : 1);
}

// Bytes of the framed image, or nothing when they do not fit in 64 bits. The frame index holds
// only the low 32 bits of the frame number, so images meant for a device stay at or below
// 2^32 frames (2^42 output bytes).
[[nodiscard]] constexpr std::optional<std::uint64_t> framed_size(
    std::uint64_t image_size) noexcept {
  const std::uint64_t frames = frame_count(image_size);
  if (frames > std::numeric_limits<std::uint64_t>::max() / FRAME_SIZE) {
    return std::nullopt;
  }
  return frames * FRAME_SIZE;
}

// The frames of `image` for `physical_tile` (written whole, all 32 bits, into every header),
// back to back in one new vector of exactly framed_size(image.size()) bytes. An empty image is
// refused with Invalid "cannot frame empty tile image".
[[nodiscard]] Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                           std::span<const std::uint8_t> image);

}  // namespace vyr::driver
