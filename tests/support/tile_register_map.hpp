// The tile debug registers as the hardware documents them, for the tests to state what a
// sequence must touch.
#pragma once

#include <cstdint>

namespace vyr::test {

// The tile debug register map as the hardware documents it. Written out here, not taken from
// the library, so that a wrong index or offset in the library shows up as a wrong trace.
namespace reg {
inline constexpr std::uint32_t CONTEXT_STATE = 0;
inline constexpr std::uint32_t RUN_BREAK = 1;
inline constexpr std::uint32_t DEBUG_INSTRUCTION = 3;
inline constexpr std::uint32_t DEBUG_CONTEXT = 4;
inline constexpr std::uint32_t CONTEXT_RESUME = 6;
inline constexpr std::uint32_t DEBUG_DATA = 7;
inline constexpr std::uint32_t DEBUG_STATUS = 8;
inline constexpr std::uint32_t DEBUG_CONTROL = 9;
}  // namespace reg

// Byte offset of a tile debug register in the register window: 0x30000 + 64 * tile + 4 * index.
[[nodiscard]] constexpr std::uint32_t tile_register_offset(std::uint16_t tile,
                                                           std::uint32_t index) noexcept {
  return 0x30000U + 64U * tile + 4U * index;
}

}  // namespace vyr::test
