// The device operations on a model: the same code as vyr::driver::Device, reaching the model's
// registers instead of a mapped window and reading the model's clock instead of the steady one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vyr/driver/detail/tile_debug_sequence.hpp>
#include <vyr/driver/register_window.hpp>
#include <vyr/driver/tile_debug_registers.hpp>
#include <vyr/sim/model.hpp>

namespace vyr::sim {

// Runs the driver library's shared device operations on a simulated model by handing them the
// model's registers and clock. Configuration accesses go straight to the shared functions with a
// register view, while tile operations build a sequence for one tile and context and run one
// operation on it. The device holds just a pointer, so copies act on the same model. Its const
// methods can still change that model, since a register access, even a read, moves the clock on
// and may be traced.
class Device {
 public:
  // The model outlives the device and stays where it is.
  explicit Device(Model& model) noexcept : model_(&model) {}

  // Needs no register view, so the check takes no simulated time and leaves no trace entry.
  [[nodiscard]] Result<void> check_offset(std::uint32_t offset) const {
    return driver::detail::check_offset(offset);
  }
  [[nodiscard]] Result<std::uint32_t> read_config(std::uint32_t offset) const {
    return driver::detail::read_config(registers(), offset);
  }
  [[nodiscard]] Result<void> write_config(std::uint32_t offset, std::uint32_t value) const {
    return driver::detail::write_config(registers(), offset, value);
  }
  // The register lies at 0x30000 + 64 * tile + 4 * index, so register 8 of tile 2 is offset
  // 0x300a0.
  [[nodiscard]] Result<std::uint32_t> read_tile_debug(std::uint16_t physical_tile,
                                                      std::uint32_t register_index) const {
    return driver::detail::read_tile_debug(registers(), physical_tile, register_index);
  }
  // A raw write has the register's own effects in the model: register 3 issues the word as an
  // instruction and register 6 resumes contexts.
  [[nodiscard]] Result<void> write_tile_debug(std::uint16_t physical_tile,
                                              std::uint32_t register_index,
                                              std::uint32_t value) const {
    return driver::detail::write_tile_debug(registers(), physical_tile, register_index, value);
  }

  [[nodiscard]] Result<void> execute_tile_instruction(std::uint16_t physical_tile,
                                                      std::uint32_t context,
                                                      std::uint32_t instruction) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_m_register_in_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t register_index) const;
  [[nodiscard]] Result<std::uint32_t> tile_context_state(std::uint16_t physical_tile,
                                                         std::uint32_t context) const;

  // Operation: callable with no arguments returning Result<T>; the call returns that same type.
  template <class Operation>
  [[nodiscard]] auto with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                       bool inactive_is_quiescent, Operation&& operation) const {
    static_assert(driver::detail::TileOperation<Operation>,
                  "the operation takes no arguments and returns a vyr::driver::Result");
    // The sequence is a temporary that lives until this full expression ends, so it outlasts the
    // call that receives the operation.
    return tile_sequence(physical_tile, context)
        .with_context_stopped(inactive_is_quiescent, std::forward<Operation>(operation));
  }
  // N cannot be deduced from the arguments, so callers name it, while Operation is still deduced.
  template <std::size_t N, class Operation>
  [[nodiscard]] auto with_tile_scratch(std::uint16_t physical_tile, std::uint32_t context,
                                       bool inactive_is_quiescent, Operation&& operation) const {
    static_assert(driver::detail::TileOperation<Operation>,
                  "the operation takes no arguments and returns a vyr::driver::Result");
    return tile_sequence(physical_tile, context)
        .template with_scratch<N>(inactive_is_quiescent, std::forward<Operation>(operation));
  }

  [[nodiscard]] Result<std::uint32_t> read_tile_special_in_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction,
      bool inactive_is_quiescent) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_program_counter(std::uint16_t physical_tile,
                                                                std::uint32_t context) const;

 private:
  [[nodiscard]] detail::ModelRegisters registers() const noexcept {
    return detail::ModelRegisters(*model_);
  }

  // Every tile debug operation runs on this: the model's registers and its clock.
  [[nodiscard]] driver::detail::TileDebugSequence<detail::ModelRegisters, detail::ModelClock>
  tile_sequence(std::uint16_t physical_tile, std::uint32_t context) const noexcept {
    // Registers and clock must come from the same model. Each register access moves that clock on,
    // which is what lets a polling wait reach its deadline: at 1 us an access, 100 ms pass after
    // about 100,000 accesses.
    return {registers(), detail::ModelClock(*model_), physical_tile, context};
  }

  // Not owned, and never null because it is taken from a reference.
  Model* model_;
};

}  // namespace vyr::sim
