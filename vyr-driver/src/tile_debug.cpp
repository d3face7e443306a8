// Device's tile debug operations, each the sequence of its tile context on the mapped window,
// and the errors that the sequences build.
#include <cstdint>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>

#include "error_text.hpp"

namespace vyr::driver {

namespace detail {

// Stands for an instruction that is still busy when the wait ends; instruction_error returns it
// for such outcomes.
DriverError instruction_timeout_error() { return timeout_error("TDI instruction"); }

// The whole status word goes into the text, so outcome 0x3 reads as a failure with status 0x3.
DriverError instruction_failed_error(std::uint32_t status) {
  return invalid_error(error_text::with_hex("TDI instruction failed with status 0x", status));
}

// Turns the status word of an instruction that did not succeed into an error. It has no success
// case: an outcome of 0 would come out as a failure with status 0x0, so call it only once success
// is ruled out.
DriverError instruction_error(std::uint32_t outcome) {
  // The busy bit, 0x8, is tested first because failure bits mean little before the instruction has
  // finished: 0xb becomes a timeout, while 0x3 becomes a failure.
  if ((outcome & tile_debug::DEBUG_STATUS_BUSY) != 0) return instruction_timeout_error();
  return instruction_failed_error(outcome);
}

DriverError m_register_index_error() { return invalid_error("M register index out of range"); }

DriverError context_range_error() { return invalid_error("tile context out of range"); }

DriverError context_stop_timeout_error() { return timeout_error("stopping tile context"); }

}  // namespace detail

// The sequence is built anew from tile and context on each call, and its result, error included,
// is returned as it is.
Result<void> Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                              std::uint32_t instruction) const {
  return tile_sequence(physical_tile, context).execute_instruction(instruction);
}

Result<std::uint32_t> Device::read_tile_m_register_in_context(std::uint16_t physical_tile,
                                                              std::uint32_t context,
                                                              std::uint32_t register_index) const {
  return tile_sequence(physical_tile, context).read_m_register(register_index);
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t physical_tile,
                                                 std::uint32_t context) const {
  return tile_sequence(physical_tile, context).context_state();
}

// The sequence is compiled once, here; the program-counter read calls it rather than taking a
// copy of its own.
[[gnu::noinline]] Result<std::uint32_t> Device::read_tile_special_in_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction,
    bool inactive_is_quiescent) const {
  return tile_sequence(physical_tile, context).read_special(instruction, inactive_is_quiescent);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t physical_tile,
                                                        std::uint32_t context) const {
  // Passes false for inactive_is_quiescent, where other callers of the special read choose for
  // themselves.
  return read_tile_special_in_context(physical_tile, context,
                                      tdi_instruction::GET_PROGRAM_COUNTER_M0, false);
}

}  // namespace vyr::driver
