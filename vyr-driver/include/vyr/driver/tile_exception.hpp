// Tile exception kinds of the tile architecture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string_view>

namespace vyr::driver {

// One of the sixteen exception kinds a tile reports, held in one byte. No byte outside 0 to 15
// is ever a TileException: both decoders pick their result from KINDS by position.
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

  // Every kind in value order: the kind of value i stands at position i.
  static constexpr std::array<Kind, 16> KINDS = [] {
    std::array<Kind, 16> kinds{};
    for (std::size_t value = 0; value < kinds.size(); ++value) {
      kinds[value] = static_cast<Kind>(value);
    }
    return kinds;
  }();

  constexpr TileException(Kind kind) noexcept  // NOLINT(google-explicit-constructor)
      : kind_(kind) {}

  // The kind is in bits 4 to 7 of the status word; the other bits are ignored, so every word
  // names a kind.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) noexcept {
    return KINDS[(status >> 4) & 0xfU];
  }

  // The kind of `value`, or `value` itself when it is 16 or more.
  [[nodiscard]] static constexpr std::expected<TileException, std::uint8_t> try_from(
      std::uint8_t value) noexcept {
    if (value >= KINDS.size()) {
      return std::unexpected(value);
    }
    return KINDS[value];
  }

  // The architecture's own name of the kind ("TEXCPT_..."), a constant of the library.
  [[nodiscard]] constexpr std::string_view architecture_name() const noexcept {
    return ARCHITECTURE_NAMES[kind_];
  }

  // Breakpoint kinds: retirement, both patched, break on sync, data and instruction breaks.
  [[nodiscard]] constexpr bool is_debug() const noexcept {
    return ((DEBUG_KINDS >> kind_) & 1U) != 0;
  }

  [[nodiscard]] constexpr std::uint8_t value() const noexcept { return kind_; }

  friend constexpr bool operator==(TileException, TileException) noexcept = default;

 private:
  // The names do not follow from the variant names (RetirementBreak is TEXCPT_RBRK).
  static constexpr std::array<std::string_view, 16> ARCHITECTURE_NAMES{
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  // Bit v set for the debug kind of value v: 1 to 4, 11 and 15.
  static constexpr std::uint16_t DEBUG_KINDS = (1U << RetirementBreak) | (1U << PatchedBreak0) |
                                               (1U << PatchedBreak1) | (1U << BreakOnSync) |
                                               (1U << DataBreak) | (1U << InstructionBreak);

  Kind kind_;
};

static_assert(sizeof(TileException) == 1);

// The variant name alone, for example "InvalidExchangeConfiguration".
std::ostream& operator<<(std::ostream& out, TileException exception);

}  // namespace vyr::driver
