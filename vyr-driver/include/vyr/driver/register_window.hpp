// The device's register window: 32-bit registers at 4-aligned byte offsets, the offset check,
// and the register access that the device operations are written over. The mapped window is
// one such access; any other (a simulated device, a test's fake) gives the same operations.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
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

// An offset is valid when it is 4-aligned and at most 0x7fffc, that is when no bit outside
// 0x7fffc is set: one test, and no sum that could wrap.
[[nodiscard]] constexpr bool is_register_offset(std::uint32_t offset) noexcept {
  return (offset & ~LAST_REGISTER_OFFSET) == 0;
}

[[nodiscard]] inline Result<void> check_offset(std::uint32_t offset) {
  if (!is_register_offset(offset)) return std::unexpected(offset_error(offset));
  return {};
}

// A tile's debug block lies wholly inside the window or wholly outside it (the window ends at
// the end of block 5119), so one check serves every access of an operation.
[[nodiscard]] constexpr bool is_tile_block_in_window(std::uint16_t physical_tile) noexcept {
  static_assert(tile_debug::register_offset(5119, tile_debug::BLOCK_REGISTERS - 1) ==
                LAST_REGISTER_OFFSET);
  return is_register_offset(
      tile_debug::register_offset(physical_tile, tile_debug::BLOCK_REGISTERS - 1));
}

// The refusal of a block outside the window: the error that the operation's first access, to
// `first_register`, would give. Out of line, so that the check stays a compare and a branch.
template <class Block>
[[nodiscard, gnu::cold, gnu::noinline]] Result<Block> tile_block_refused(
    std::uint16_t physical_tile, std::uint32_t first_register) {
  return std::unexpected(offset_error(tile_debug::register_offset(physical_tile, first_register)));
}

// Word access by offset, for an offset that has passed the check, beside the tile debug blocks.
template <class Registers>
concept RegisterAccess = TileDebugRegisters<Registers> &&
                         requires(Registers& registers, std::uint32_t offset, std::uint32_t value) {
                           { registers.load(offset) } -> std::same_as<std::uint32_t>;
                           { registers.store(offset, value) } -> std::same_as<void>;
                         };

// The configuration register operations, once for every register access.
template <RegisterAccess Registers>
[[nodiscard]] Result<std::uint32_t> read_config(Registers&& registers, std::uint32_t offset) {
  if (!is_register_offset(offset)) return std::unexpected(offset_error(offset));
  return registers.load(offset);
}

template <RegisterAccess Registers>
[[nodiscard]] Result<void> write_config(Registers&& registers, std::uint32_t offset,
                                        std::uint32_t value) {
  if (!is_register_offset(offset)) return std::unexpected(offset_error(offset));
  registers.store(offset, value);
  return {};
}

// A tile debug register by tile and index: the offset computed, then the configuration
// access with its check, which is the only bound placed on either.
template <RegisterAccess Registers>
[[nodiscard]] Result<std::uint32_t> read_tile_debug(Registers&& registers,
                                                    std::uint16_t physical_tile,
                                                    std::uint32_t register_index) {
  return read_config(registers, tile_debug::register_offset(physical_tile, register_index));
}

template <RegisterAccess Registers>
[[nodiscard]] Result<void> write_tile_debug(Registers&& registers, std::uint16_t physical_tile,
                                            std::uint32_t register_index, std::uint32_t value) {
  return write_config(registers, tile_debug::register_offset(physical_tile, register_index), value);
}

// The mapped register window: each access one volatile 32-bit load or store.
class WindowRegisters {
 public:
  explicit WindowRegisters(std::uint8_t* window) noexcept : window_(window) {}

  // One tile's debug block, its address formed once.
  class Block {
   public:
    explicit Block(volatile std::uint32_t* words) noexcept : words_(words) {}
    [[nodiscard]] std::uint32_t read(std::uint32_t register_index) const noexcept {
      return words_[register_index];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    void write(std::uint32_t register_index, std::uint32_t value) const noexcept {
      words_[register_index] = value;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }

   private:
    volatile std::uint32_t* words_;
  };

  [[nodiscard]] Result<Block> block(std::uint16_t physical_tile,
                                    std::uint32_t first_register) const {
    if (!is_tile_block_in_window(physical_tile))
      return tile_block_refused<Block>(physical_tile, first_register);
    return Block(word(tile_debug::register_offset(physical_tile, 0)));
  }

  [[nodiscard]] std::uint32_t load(std::uint32_t offset) const noexcept { return *word(offset); }
  void store(std::uint32_t offset, std::uint32_t value) const noexcept { *word(offset) = value; }

 private:
  // The one place that forms a register address; the offset has passed the check. The window
  // is page-aligned and the offset 4-aligned, so the word is aligned.
  [[nodiscard]] volatile std::uint32_t* word(std::uint32_t offset) const noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    return reinterpret_cast<volatile std::uint32_t*>(window_ + static_cast<std::uint64_t>(offset));
  }

  std::uint8_t* window_;
};

static_assert(RegisterAccess<WindowRegisters>);

}  // namespace detail
}  // namespace vyr::driver
