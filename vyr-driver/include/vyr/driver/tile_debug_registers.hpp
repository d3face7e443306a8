// The tile debug register map: where each tile's debug registers lie in the register window,
// what their bits mean, and how long the two waits on them may take.
#pragma once

#include <chrono>
#include <cstdint>

namespace vyr::driver::tile_debug {

// Each tile has a block of 16 debug registers, 64 bytes, at 0x30000 + 64 * tile.
inline constexpr std::uint32_t BLOCK_BASE = 0x30000;
inline constexpr std::uint32_t BLOCK_STRIDE = 64;
inline constexpr std::uint32_t BLOCK_REGISTERS = 16;

// Register indices inside a tile's block; 2, 5 and 10 to 15 are not used.
inline constexpr std::uint32_t CONTEXT_STATE = 0;      // 2 bits per context, c at 2c
inline constexpr std::uint32_t RUN_BREAK = 1;          // bit c asks context c to stop
inline constexpr std::uint32_t DEBUG_INSTRUCTION = 3;  // TDI word, written last
inline constexpr std::uint32_t DEBUG_CONTEXT = 4;      // context the instruction runs in
inline constexpr std::uint32_t CONTEXT_RESUME = 6;     // bit c lets context c run again
inline constexpr std::uint32_t DEBUG_DATA = 7;         // word exchanged with M registers
inline constexpr std::uint32_t DEBUG_STATUS = 8;       // bit 3 busy, bits 0 to 2 failure
inline constexpr std::uint32_t DEBUG_CONTROL = 9;      // 6 before every instruction

// Byte offset of a tile debug register. 32-bit arithmetic: a 16-bit tile cannot overflow it,
// and callers keep `register_index` small.
[[nodiscard]] constexpr std::uint32_t register_offset(std::uint16_t physical_tile,
                                                      std::uint32_t register_index) noexcept {
  return BLOCK_BASE + static_cast<std::uint32_t>(physical_tile) * BLOCK_STRIDE +
         register_index * 4U;
}

// The context state register: a 2-bit state per context, contexts 0 to 6 in bits 0 to 13.
inline constexpr std::uint32_t CONTEXT_COUNT = 7;
inline constexpr std::uint32_t CONTEXT_STATE_BITS = 2;
inline constexpr std::uint32_t CONTEXT_STATE_MASK = 3;
inline constexpr std::uint32_t CONTEXT_INACTIVE = 0;
inline constexpr std::uint32_t CONTEXT_RUNNING = 1;
inline constexpr std::uint32_t CONTEXT_STOPPED = 2;  // 3 means stopped as well

[[nodiscard]] constexpr bool is_stopped(std::uint32_t state) noexcept {
  return state >= CONTEXT_STOPPED;
}

// The debug control word written before every instruction, and the debug status bits: busy is
// examined first, the failure bits only in a status that is not busy.
inline constexpr std::uint32_t DEBUG_CONTROL_ISSUE = 6;
inline constexpr std::uint32_t DEBUG_STATUS_BUSY = 0x8;
inline constexpr std::uint32_t DEBUG_STATUS_FAILURE = 0x7;

// Both waits are busy polls against a deadline on the monotonic clock, with no sleep and no
// retry once it has passed.
inline constexpr std::chrono::milliseconds INSTRUCTION_TIMEOUT{100};   // a TDI instruction
inline constexpr std::chrono::milliseconds CONTEXT_STOP_TIMEOUT{100};  // a stop request

}  // namespace vyr::driver::tile_debug
