// The simulated device's tile debug operations, each the shared sequence of its tile context on
// the model.
#include <cstdint>
#include <vyr/driver/tdi_instruction.hpp>
#include <vyr/sim/device.hpp>

namespace vyr::sim {

// Each operation builds a fresh sequence for its tile and context and returns the result
// unchanged, so the device keeps nothing between calls and lasting effects live in the model. The
// program counter read takes one more step, going through the special register read with a fixed
// instruction word.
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
  // Two calls in a row can differ, 1 and then 2, when a requested stop comes due between them,
  // because the first read itself moves the clock.
  return tile_sequence(physical_tile, context).context_state();
}

Result<std::uint32_t> Device::read_tile_special_in_context(std::uint16_t physical_tile,
                                                           std::uint32_t context,
                                                           std::uint32_t instruction,
                                                           bool inactive_is_quiescent) const {
  return tile_sequence(physical_tile, context).read_special(instruction, inactive_is_quiescent);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t physical_tile,
                                                        std::uint32_t context) const {
  // The tile's block has no program counter register; the value is fetched by an instruction,
  // hence the special register path.
  return read_tile_special_in_context(physical_tile, context,
                                      driver::tdi_instruction::GET_PROGRAM_COUNTER_M0, false);
}

}  // namespace vyr::sim
