#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>
#include <vyr/driver/frame.hpp>

namespace vyr::driver {

namespace {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "frame counts and output sizes are formed in 64 bits");

// The header words are little-endian on the wire whatever the host's byte order.
void store_le32(std::span<std::uint8_t, 4> destination, std::uint32_t value) noexcept {
  destination[0] = static_cast<std::uint8_t>(value);
  destination[1] = static_cast<std::uint8_t>(value >> 8U);
  destination[2] = static_cast<std::uint8_t>(value >> 16U);
  destination[3] = static_cast<std::uint8_t>(value >> 24U);
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
  if (image.empty()) {
    return std::unexpected(invalid_error("cannot frame empty tile image"));
  }
  const std::size_t frames = frame_count(image.size());
  const std::optional<std::uint64_t> output_size = framed_size(image.size());
  if (!output_size) {
    // Unreachable for a span of real memory (at most half the address space); kept so that
    // the size never wraps into a short buffer.
    throw std::length_error("tile image too large to frame");
  }

  // One allocation, zero-filled: the reserved word and the last frame's padding are never
  // written and keep this zero.
  std::vector<std::uint8_t> output(*output_size);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::span<std::uint8_t, FRAME_SIZE> destination(output.data() + frame * FRAME_SIZE,
                                                          FRAME_SIZE);
    const bool last = frame + 1 == frames;
    // The index field holds the low 32 bits of the frame number.
    store_le32(destination.subspan<0, 4>(), static_cast<std::uint32_t>(frame));
    store_le32(destination.subspan<4, 4>(), physical_tile);
    store_le32(destination.subspan<8, 4>(), last ? FRAME_FINAL_FLAG : 0U);
    const std::size_t source = frame * FRAME_PAYLOAD_SIZE;
    const auto payload = image.subspan(source, std::min(FRAME_PAYLOAD_SIZE, image.size() - source));
    std::ranges::copy(payload,
                      destination.subspan<FRAME_HEADER_SIZE, FRAME_PAYLOAD_SIZE>().begin());
    std::ranges::fill(destination.last<FRAME_TRAILER_SIZE>(), std::uint8_t{0xff});
  }
  return output;
}

}  // namespace vyr::driver
