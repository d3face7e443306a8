// The handle on an opened device: register window access and the tile debug interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vyr/driver/detail/tile_debug_sequence.hpp>
#include <vyr/driver/error.hpp>
#include <vyr/driver/register_window.hpp>
#include <vyr/driver/tile_debug_registers.hpp>

namespace vyr::driver {

// Each operation builds a WindowRegisters over the mapped pointer and passes it to the detail
// templates, which hold the checks and the access logic. Operations that write registers are const
// all the same, because they change the device and not the handle. The class holds no lock.
class Device {
 public:
  // Opens the device node read-write and maps its 0x80000-byte register window (MAP_SHARED,
  // offset 0). Failures: Io "open device", Io "map register window". The handle owns both and
  // releases them when destroyed.
  [[nodiscard]] static Result<Device> open(const std::filesystem::path& path);

  // A copy would hold the same descriptor and mapping, and both handles would release them.
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  ~Device();

  // For example, 0x7fffc passes, while 0x7fffe (bit 1 set) and 0x80000 (past the end) are refused.
  [[nodiscard]] Result<void> check_offset(std::uint32_t offset) const {
    return detail::check_offset(offset);
  }
  [[nodiscard]] Result<std::uint32_t> read_config(std::uint32_t offset) const {
    return detail::read_config(registers(), offset);
  }
  [[nodiscard]] Result<void> write_config(std::uint32_t offset, std::uint32_t value) const {
    return detail::write_config(registers(), offset, value);
  }
  // Tile 2, register 7 is offset 0x30000 + 128 + 28 = 0x3009c. Only the window bounds the index:
  // index 16 of tile 0 gives 0x30040, the first register of tile 1. Tile 5120 starts at 0x80000
  // and is refused.
  [[nodiscard]] Result<std::uint32_t> read_tile_debug(std::uint16_t physical_tile,
                                                      std::uint32_t register_index) const {
    return detail::read_tile_debug(registers(), physical_tile, register_index);
  }
  // A single store after the offset check; it neither polls the debug status nor waits.
  [[nodiscard]] Result<void> write_tile_debug(std::uint16_t physical_tile,
                                              std::uint32_t register_index,
                                              std::uint32_t value) const {
    return detail::write_tile_debug(registers(), physical_tile, register_index, value);
  }

  [[nodiscard]] Result<void> execute_tile_instruction(std::uint16_t physical_tile,
                                                      std::uint32_t context,
                                                      std::uint32_t instruction) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_m_register_in_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t register_index) const;
  // The register map gives 0 for inactive, 1 for running, and 2 or 3 for stopped, so test with
  // tile_debug::is_stopped, not by equality with 2.
  [[nodiscard]] Result<std::uint32_t> tile_context_state(std::uint16_t physical_tile,
                                                         std::uint32_t context) const;

  // Operation: callable with no arguments returning Result<T>; the call returns that same type.
  template <class Operation>
  [[nodiscard]] auto with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                       bool inactive_is_quiescent, Operation&& operation) const;
  // No argument deduces N, so callers name it, and generic code must write device.template
  // with_tile_scratch<2>(...).
  template <std::size_t N, class Operation>
  [[nodiscard]] auto with_tile_scratch(std::uint16_t physical_tile, std::uint32_t context,
                                       bool inactive_is_quiescent, Operation&& operation) const;

  [[nodiscard]] Result<std::uint32_t> read_tile_special_in_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t instruction,
      bool inactive_is_quiescent) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_program_counter(std::uint16_t physical_tile,
                                                                std::uint32_t context) const;

 private:
  Device(int device_fd, std::uint8_t* window) noexcept : fd(device_fd), config(window) {}

  // A non-owning view of one pointer, valid only while this handle keeps the window mapped.
  [[nodiscard]] detail::WindowRegisters registers() const noexcept {
    return detail::WindowRegisters(config);
  }

  // Every tile debug operation of the device runs on this: its window and the steady clock.
  [[nodiscard]] detail::TileDebugSequence<detail::WindowRegisters, std::chrono::steady_clock>
  tile_sequence(std::uint16_t physical_tile, std::uint32_t context) const noexcept {
    // Tile and context are passed on unchecked. The steady clock keeps wall-clock changes from
    // moving a deadline.
    return {registers(), std::chrono::steady_clock(), physical_tile, context};
  }

  // -1 means no descriptor, since 0 is a valid one.
  int fd = -1;
  // A byte pointer, so that register offsets add to it unscaled.
  std::uint8_t* config = nullptr;
};

// The return type is deduced, so this body must be visible before any use.
template <class Operation>
auto Device::with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                               bool inactive_is_quiescent, Operation&& operation) const {
  static_assert(detail::TileOperation<Operation>,
                "the operation takes no arguments and returns a vyr::driver::Result");
  // Forwarding keeps an lvalue operation a reference, so it is not copied here.
  return tile_sequence(physical_tile, context)
      .with_context_stopped(inactive_is_quiescent, std::forward<Operation>(operation));
}

template <std::size_t N, class Operation>
auto Device::with_tile_scratch(std::uint16_t physical_tile, std::uint32_t context,
                               bool inactive_is_quiescent, Operation&& operation) const {
  static_assert(detail::TileOperation<Operation>,
                "the operation takes no arguments and returns a vyr::driver::Result");
  return tile_sequence(physical_tile, context)
      .with_scratch<N>(inactive_is_quiescent, std::forward<Operation>(operation));
}

}  // namespace vyr::driver
