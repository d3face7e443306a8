// Device's tile debug operations, each the sequence of its tile context on the mapped window,
// and the errors that the sequences build.
#include <cstdint>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>

#include "error_text.hpp"

namespace vyr::driver {

namespace detail {

DriverError instruction_timeout_error() { return timeout_error("TDI instruction"); }

DriverError instruction_failed_error(std::uint32_t status) {
  return invalid_error(error_text::with_hex("TDI instruction failed with status 0x", status));
}

DriverError m_register_index_error() { return invalid_error("M register index out of range"); }

DriverError context_range_error() { return invalid_error("tile context out of range"); }

DriverError context_stop_timeout_error() { return timeout_error("stopping tile context"); }

}  // namespace detail

// Each entry point is its sequence compiled into one function (flatten), so that no Result is
// handed through a call on the way; the error builders above stay out of line.
[[gnu::flatten]] Result<void> Device::execute_tile_instruction(std::uint16_t physical_tile,
                                                               std::uint32_t context,
                                                               std::uint32_t instruction) const {
  return tile_sequence(physical_tile, context).execute_instruction(instruction);
}

[[gnu::flatten]] Result<std::uint32_t> Device::read_tile_m_register_in_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t register_index) const {
  return tile_sequence(physical_tile, context).read_m_register(register_index);
}

[[gnu::flatten]] Result<std::uint32_t> Device::tile_context_state(std::uint16_t physical_tile,
                                                                  std::uint32_t context) const {
  return tile_sequence(physical_tile, context).context_state();
}

[[gnu::flatten]] Result<std::uint32_t> Device::read_tile_special_in_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction,
    bool inactive_is_quiescent) const {
  return tile_sequence(physical_tile, context).read_special(instruction, inactive_is_quiescent);
}

[[gnu::flatten]] Result<std::uint32_t> Device::read_tile_program_counter(
    std::uint16_t physical_tile, std::uint32_t context) const {
  return tile_sequence(physical_tile, context).read_program_counter();
}

}  // namespace vyr::driver
