/*
 * Prints a TileException as its variant name, using the exception's value as index into a table,
 * so value 5 prints FloatingPoint. The name order must follow the values. The lookup has no range
 * check and relies on values below KINDS.size().
 */
#include <array>
#include <string_view>
#include <vyr/driver/tile_exception.hpp>

#include "debug_text.hpp"

namespace vyr::driver {

namespace {

// Variant names in value order.
constexpr std::array<std::string_view, TileException::KINDS.size()> VARIANT_NAMES{
    "None",
    "RetirementBreak",
    "PatchedBreak0",
    "PatchedBreak1",
    "BreakOnSync",
    "FloatingPoint",
    "MemoryConflict",
    "InvalidExchangeConfiguration",
    "InvalidMemoryAddress",
    "InvalidOperand",
    "InvalidProgramCounter",
    "DataBreak",
    "InvalidInstruction",
    "ExchangeError",
    "MemoryError",
    "InstructionBreak",
};

}  // namespace

std::ostream& operator<<(std::ostream& out, TileException exception) {
  debug_text::Writer(out) << VARIANT_NAMES[exception.value()];
  return out;
}

}  // namespace vyr::driver
