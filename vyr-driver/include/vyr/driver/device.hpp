// The handle on an opened device: register window access and the tile debug interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vyr/driver/detail/tile_debug_sequence.hpp>
#include <vyr/driver/error.hpp>
#include <vyr/driver/tile_debug_registers.hpp>

namespace vyr::driver {

// The register window: 32-bit registers at 4-aligned byte offsets 0 to 0x7fffc.
inline constexpr std::uint32_t REGISTER_WINDOW_SIZE = 0x80000;
inline constexpr std::uint32_t LAST_REGISTER_OFFSET = REGISTER_WINDOW_SIZE - 4;

namespace detail {
// The error of a refused register offset; out of line so that register access stays small.
[[nodiscard, gnu::cold]] DriverError offset_error(std::uint32_t offset);
}  // namespace detail

class Device {
 public:
  // Opens the device node read-write and maps its 0x80000-byte register window (MAP_SHARED,
  // offset 0). Failures: Io "open device", Io "map register window". The handle owns both and
  // releases them when destroyed.
  [[nodiscard]] static Result<Device> open(const std::filesystem::path& path);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  ~Device();

  // An offset is valid when it is 4-aligned and at most 0x7fffc, that is when no bit outside
  // 0x7fffc is set: one test, and no sum that could wrap.
  [[nodiscard, gnu::always_inline]] Result<void> check_offset(std::uint32_t offset) const {
    if ((offset & ~LAST_REGISTER_OFFSET) != 0) {
      return std::unexpected(detail::offset_error(offset));
    }
    return {};
  }

  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_config(std::uint32_t offset) const {
    if (auto checked = check_offset(offset); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    return *register_at(offset);
  }

  [[nodiscard, gnu::always_inline]] Result<void> write_config(std::uint32_t offset,
                                                              std::uint32_t value) const {
    if (auto checked = check_offset(offset); !checked) {
      return checked;
    }
    *register_at(offset) = value;
    return {};
  }

  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_tile_debug(
      std::uint16_t physical_tile, std::uint32_t register_index) const {
    return read_config(tile_debug::register_offset(physical_tile, register_index));
  }

  [[nodiscard, gnu::always_inline]] Result<void> write_tile_debug(std::uint16_t physical_tile,
                                                                  std::uint32_t register_index,
                                                                  std::uint32_t value) const {
    return write_config(tile_debug::register_offset(physical_tile, register_index), value);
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
                                       bool inactive_is_quiescent, Operation&& operation) const;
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

  // The one place that forms a register address; the offset has passed check_offset.
  [[nodiscard]] volatile std::uint32_t* register_at(std::uint32_t offset) const noexcept {
    // The window is page-aligned and the offset 4-aligned, so the word is aligned.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<volatile std::uint32_t*>(config + static_cast<std::uint64_t>(offset));
  }

  // The tile debug sequences reach the window through read_tile_debug and write_tile_debug.
  class TileRegisters {
   public:
    explicit TileRegisters(const Device& device) noexcept : device_(&device) {}
    [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read(
        std::uint16_t physical_tile, std::uint32_t register_index) const {
      return device_->read_tile_debug(physical_tile, register_index);
    }
    [[nodiscard, gnu::always_inline]] Result<void> write(std::uint16_t physical_tile,
                                                         std::uint32_t register_index,
                                                         std::uint32_t value) const {
      return device_->write_tile_debug(physical_tile, register_index, value);
    }

   private:
    const Device* device_;
  };

  // Every tile debug operation of the device runs on this: its window and the steady clock.
  [[nodiscard]] detail::TileDebugSequence<TileRegisters, std::chrono::steady_clock> tile_sequence(
      std::uint16_t physical_tile, std::uint32_t context) const noexcept {
    return {TileRegisters(*this), std::chrono::steady_clock(), physical_tile, context};
  }

  int fd = -1;
  std::uint8_t* config = nullptr;
};

template <class Operation>
auto Device::with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                               bool inactive_is_quiescent, Operation&& operation) const {
  static_assert(detail::TileOperation<Operation>,
                "the operation takes no arguments and returns a vyr::driver::Result");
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
