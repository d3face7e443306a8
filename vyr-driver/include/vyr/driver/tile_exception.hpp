// Tile exception kinds of the tile architecture.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

namespace vyr::driver {

class TileException {
 public:
  enum Kind : std::uint8_t {
    None,
    RetirementBreak,
    PatchedBreak0,
    PatchedBreak1,
    BreakOnSync,
    FloatingPoint,
    MemoryConflict,
    InvalidExchangeConfiguration,
    InvalidMemoryAddress,
    InvalidOperand,
    InvalidProgramCounter,
    DataBreak,
    InvalidInstruction,
    ExchangeError,
    MemoryError,
    InstructionBreak
  };

  constexpr TileException(Kind kind) noexcept;  // NOLINT(google-explicit-constructor)
  static constexpr TileException from_status(std::uint32_t status) noexcept;
  static constexpr std::expected<TileException, std::uint8_t> try_from(std::uint8_t value) noexcept;
  [[nodiscard]] constexpr std::string_view architecture_name() const noexcept;
  [[nodiscard]] constexpr bool is_debug() const noexcept;
  [[nodiscard]] constexpr std::uint8_t value() const noexcept;
  friend constexpr bool operator==(TileException, TileException) noexcept = default;
};

std::ostream& operator<<(std::ostream& out, TileException exception);

}  // namespace vyr::driver
