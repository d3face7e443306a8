// TDI instruction words: the debug instructions that the library runs in a tile context.
#pragma once

#include <cstdint>
#include <optional>

namespace vyr::driver::tdi_instruction {

// Number of M registers a context has; an index names one of them in a four-bit field.
inline constexpr std::uint32_t M_REGISTER_COUNT = 16;

// Copies M register `register_index` into the debug data register; no word for 16 and above.
constexpr std::optional<std::uint32_t> put_debug_data_m(std::uint32_t register_index) noexcept {
  if (register_index >= M_REGISTER_COUNT) {
    return std::nullopt;
  }
  return 0x43008070U | (register_index << 20U);
}

// Copies the debug data register into M register `register_index` (0 to 15). Built only for an
// index that put_debug_data_m accepted, so it refuses nothing.
constexpr std::uint32_t get_debug_data_m(std::uint32_t register_index) noexcept {
  return 0x41000070U | (register_index << 16U);
}

// Copies the context's program counter into M0.
inline constexpr std::uint32_t GET_PROGRAM_COUNTER_M0 = 0x41000000;

}  // namespace vyr::driver::tdi_instruction
