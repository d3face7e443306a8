// The tile image frame format read back, shared by the unit tests and the fuzzers: frames of 1024
// bytes, each a header of four little-endian words (index, tile, flags, reserved 0), 992 payload
// bytes and 16 bytes of 0xff; only the last frame carries the flags 0x08000000. Header-only, for
// the fuzz build too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vyr::test {

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8U) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16U) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24U);
}

// Where `output` first departs from the frames of `image` for `tile`, in words; nothing when
// every byte is as the format says.
inline std::optional<std::string> frame_format_mismatch(std::span<const std::uint8_t> output,
                                                        std::uint32_t tile,
                                                        std::span<const std::uint8_t> image) {
  const std::size_t frames = (image.size() + 991) / 992;
  if (output.size() != frames * 1024) {
    return "output has " + std::to_string(output.size()) + " bytes, expected " +
           std::to_string(frames * 1024);
  }
  const auto is = [](std::uint8_t value) {
    return [value](std::uint8_t byte) { return byte == value; };
  };
  for (std::size_t k = 0; k < frames; ++k) {
    const auto frame = output.subspan(k * 1024, 1024);
    const bool last = k + 1 == frames;
    const std::size_t size = std::min<std::size_t>(992, image.size() - k * 992);
    const std::string where = "frame " + std::to_string(k) + ": ";
    if (le32(frame, 0) != k) return where + "index " + std::to_string(le32(frame, 0));
    if (le32(frame, 4) != tile) return where + "tile " + std::to_string(le32(frame, 4));
    if (le32(frame, 8) != (last ? 0x08000000U : 0U)) {
      return where + "flags " + std::to_string(le32(frame, 8));
    }
    if (le32(frame, 12) != 0) return where + "reserved " + std::to_string(le32(frame, 12));
    if (!std::ranges::equal(frame.subspan(16, size), image.subspan(k * 992, size))) {
      return where + "payload differs";
    }
    if (!std::ranges::all_of(frame.subspan(16 + size, 992 - size), is(0))) {
      return where + "padding not zero";
    }
    if (!std::ranges::all_of(frame.subspan(1008, 16), is(0xff))) {
      return where + "trailer not 0xff";
    }
  }
  return std::nullopt;
}

// What a receiver does: place each frame's payload by the index in its header, refusing a frame
// with a bad trailer, reserved word or tile, and a final flag anywhere but on the highest index.
// Gives every payload byte, padding included (frames x 992 bytes).
inline std::optional<std::vector<std::uint8_t>> decode_frames(std::span<const std::uint8_t> output,
                                                              std::uint32_t tile) {
  if (output.empty() || output.size() % 1024 != 0) {
    return std::nullopt;
  }
  const std::size_t frames = output.size() / 1024;
  std::vector<std::uint8_t> image(frames * 992);
  std::vector<bool> seen(frames);
  for (std::size_t offset = 0; offset < output.size(); offset += 1024) {
    const auto frame = output.subspan(offset, 1024);
    const std::uint32_t index = le32(frame, 0);
    const bool final = le32(frame, 8) == 0x08000000U;
    if (index >= frames || seen[index] || le32(frame, 4) != tile || le32(frame, 12) != 0 ||
        (le32(frame, 8) != 0 && !final) || final != (index + 1 == frames) ||
        !std::ranges::all_of(frame.last(16), [](std::uint8_t b) { return b == 0xff; })) {
      return std::nullopt;
    }
    seen[index] = true;
    std::ranges::copy(frame.subspan(16, 992),
                      image.begin() + static_cast<std::ptrdiff_t>(index * 992));
  }
  return image;
}

}  // namespace vyr::test
