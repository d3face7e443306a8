// Device's tile debug operations: the generic sequences on the mapped window and the steady
// clock.
#include <chrono>
#include <cstdint>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>
#include <vyr/driver/tdi_instruction.hpp>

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

Result<void> Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                              std::uint32_t instruction) const {
  detail::DeviceTileRegisters registers(*this);
  std::chrono::steady_clock clock;
  return detail::execute_tile_instruction(registers, clock, physical_tile, context, instruction);
}

Result<std::uint32_t> Device::read_tile_m_register_in_context(std::uint16_t physical_tile,
                                                              std::uint32_t context,
                                                              std::uint32_t register_index) const {
  detail::DeviceTileRegisters registers(*this);
  std::chrono::steady_clock clock;
  return detail::read_tile_m_register_in_context(registers, clock, physical_tile, context,
                                                 register_index);
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t physical_tile,
                                                 std::uint32_t context) const {
  detail::DeviceTileRegisters registers(*this);
  return detail::tile_context_state(registers, physical_tile, context);
}

Result<std::uint32_t> Device::read_tile_special_in_context(std::uint16_t physical_tile,
                                                           std::uint32_t context,
                                                           std::uint32_t instruction,
                                                           bool inactive_is_quiescent) const {
  detail::DeviceTileRegisters registers(*this);
  std::chrono::steady_clock clock;
  return detail::read_tile_special_in_context(registers, clock, physical_tile, context, instruction,
                                              inactive_is_quiescent);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t physical_tile,
                                                        std::uint32_t context) const {
  return read_tile_special_in_context(physical_tile, context,
                                      tdi_instruction::GET_PROGRAM_COUNTER_M0, false);
}

}  // namespace vyr::driver
