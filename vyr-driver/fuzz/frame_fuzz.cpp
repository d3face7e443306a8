// Frames arbitrary images for arbitrary tiles and reads the frames back: any difference from the
// frame format or from the image traps. The first 4 input bytes (little-endian) are the tile, the
// rest is the image; shorter inputs give an empty image, which must be refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vyr/driver/frame.hpp>

#include "frame_decoder.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::uint32_t tile = 0;
  for (std::size_t i = 0; i < 4 && i < size; ++i) {
    tile |= static_cast<std::uint32_t>(input[i]) << (8U * i);
  }
  const std::span<const std::uint8_t> image = input.subspan(std::min<std::size_t>(size, 4));

  const auto framed = vyr::driver::frame_tile(tile, image);
  if (image.empty()) {
    check(!framed.has_value() &&
          framed.error() == vyr::driver::invalid_error("cannot frame empty tile image"));
    return 0;
  }
  check(framed.has_value());
  check(!vyr::test::frame_format_mismatch(*framed, tile, image).has_value());
  const auto decoded = vyr::test::decode_frames(*framed, tile);
  check(decoded.has_value() && decoded->size() >= image.size() &&
        std::ranges::equal(std::span(*decoded).first(image.size()), image));
  return 0;
}
