// Frames arbitrary images for arbitrary tiles and decodes the frames again: any difference from
// the frame format or from the image traps. The first 4 input bytes (little-endian) are the tile,
// the rest is the image; shorter inputs give an empty image, which must be refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vyr/driver/frame.hpp>

namespace {

using vyr::driver::FRAME_FINAL_FLAG;
using vyr::driver::FRAME_HEADER_SIZE;
using vyr::driver::FRAME_PAYLOAD_SIZE;
using vyr::driver::FRAME_SIZE;
using vyr::driver::FRAME_TRAILER_SIZE;

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

std::uint32_t le32(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes[i]) << (8U * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::uint32_t tile = le32(input.first(std::min<std::size_t>(size, 4)));
  const std::span<const std::uint8_t> image = input.subspan(std::min<std::size_t>(size, 4));

  const auto framed = vyr::driver::frame_tile(tile, image);
  if (image.empty()) {
    check(!framed.has_value() &&
          framed.error() == vyr::driver::invalid_error("cannot frame empty tile image"));
    return 0;
  }
  check(framed.has_value());
  const std::span<const std::uint8_t> output(*framed);
  const std::size_t frames = (image.size() + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE;
  check(output.size() == frames * FRAME_SIZE);

  std::size_t rebuilt = 0;  // image bytes matched so far, in frame order
  for (std::size_t k = 0; k < frames; ++k) {
    const auto frame = output.subspan(k * FRAME_SIZE, FRAME_SIZE);
    const bool last = k + 1 == frames;
    check(le32(frame.subspan(0, 4)) == k);
    check(le32(frame.subspan(4, 4)) == tile);
    check(le32(frame.subspan(8, 4)) == (last ? FRAME_FINAL_FLAG : 0U));
    check(le32(frame.subspan(12, 4)) == 0);
    const std::size_t payload = std::min(FRAME_PAYLOAD_SIZE, image.size() - rebuilt);
    check(last || payload == FRAME_PAYLOAD_SIZE);
    check(std::ranges::equal(frame.subspan(FRAME_HEADER_SIZE, payload),
                             image.subspan(rebuilt, payload)));
    rebuilt += payload;
    check(std::ranges::all_of(
        frame.subspan(FRAME_HEADER_SIZE + payload, FRAME_PAYLOAD_SIZE - payload),
        [](std::uint8_t b) { return b == 0; }));
    check(std::ranges::all_of(frame.last(FRAME_TRAILER_SIZE),
                              [](std::uint8_t b) { return b == 0xff; }));
  }
  check(rebuilt == image.size());
  return 0;
}
