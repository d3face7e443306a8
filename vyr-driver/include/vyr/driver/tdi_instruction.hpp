// TDI instruction words: the debug instructions that the library runs in a tile context.
#pragma once

#include <cstdint>
#include <optional>

namespace vyr::driver::tdi_instruction {

// Copies M register `register_index` into the debug data register; no word for 16 and above.
constexpr std::optional<std::uint32_t> put_debug_data_m(std::uint32_t register_index) noexcept;
// Copies the debug data register into M register `register_index` (0 to 15).
constexpr std::uint32_t get_debug_data_m(std::uint32_t register_index) noexcept;
// Copies the context's program counter into M0.
inline constexpr std::uint32_t GET_PROGRAM_COUNTER_M0 = 0x41000000;

}  // namespace vyr::driver::tdi_instruction
