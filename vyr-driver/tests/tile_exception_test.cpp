/*
 * Checks that TileException maps the values 0 to 15 to the right kinds, names and debug flags, and
 * refuses every other byte. A hand-written table is the reference, indexed by value, so its row
 * order matters. Constexpr helpers compare the library with it, and static assertions run them at
 * compile time, so a mismatch stops the build. The tests repeat the checks at run time with a
 * message for each property, and add the streamed text, which the compile-time helpers do not
 * cover.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vyr/driver/tile_exception.hpp>

namespace {

using vyr::driver::TileException;

// One expected kind. Its value is not stored, because the row's position in the table stands for
// it. The variant name is compared with the streamed text in the run-time test alone.
struct KindRow {
  TileException::Kind kind;
  std::string_view variant;
  std::string_view architecture;
  bool debug;
};

// The architecture's table, written out independently of the library's own lists.
constexpr std::array<KindRow, 16> KIND_TABLE{{
    {TileException::None, "None", "TEXCPT_NONE", false},
    {TileException::RetirementBreak, "RetirementBreak", "TEXCPT_RBRK", true},
    {TileException::PatchedBreak0, "PatchedBreak0", "TEXCPT_PBRK0", true},
    {TileException::PatchedBreak1, "PatchedBreak1", "TEXCPT_PBRK1", true},
    {TileException::BreakOnSync, "BreakOnSync", "TEXCPT_BOS", true},
    {TileException::FloatingPoint, "FloatingPoint", "TEXCPT_FP", false},
    {TileException::MemoryConflict, "MemoryConflict", "TEXCPT_CONFLICT", false},
    {TileException::InvalidExchangeConfiguration, "InvalidExchangeConfiguration", "TEXCPT_EXCONF",
     false},
    {TileException::InvalidMemoryAddress, "InvalidMemoryAddress", "TEXCPT_INVALID_ADDR", false},
    {TileException::InvalidOperand, "InvalidOperand", "TEXCPT_INVALID_OP", false},
    {TileException::InvalidProgramCounter, "InvalidProgramCounter", "TEXCPT_INVALID_PC", false},
    {TileException::DataBreak, "DataBreak", "TEXCPT_DBRK", true},
    {TileException::InvalidInstruction, "InvalidInstruction", "TEXCPT_INVALID_INSTR", false},
    {TileException::ExchangeError, "ExchangeError", "TEXCPT_EXERR", false},
    {TileException::MemoryError, "MemoryError", "TEXCPT_MEMERR", false},
    {TileException::InstructionBreak, "InstructionBreak", "TEXCPT_IBRK", true},
}};

// Row i of the table is the kind of value i, as both decoders, the kind list and every query
// see it. Bits outside 4 to 7 of a status word must not change the kind.
constexpr bool row_holds(std::size_t i) {
  // Every query is compared with the row, and both decoders have to lead back to the same kind.
  // For row 11 the status words are 0xb0 and 0xffffffbf; both carry 11 in bits 4 to 7, so both
  // must give DataBreak.
  const KindRow& row = KIND_TABLE[i];
  const TileException kind = row.kind;
  const auto byte = static_cast<std::uint8_t>(i);
  const auto decoded = TileException::try_from(byte);
  return kind.value() == i && TileException::KINDS[i] == row.kind && decoded.has_value() &&
         *decoded == kind &&
         TileException::from_status(static_cast<std::uint32_t>(i) << 4U) == kind &&
         TileException::from_status((static_cast<std::uint32_t>(i) << 4U) | 0xffffff0fU) == kind &&
         kind.architecture_name() == row.architecture && kind.is_debug() == row.debug &&
         kind.architecture_name().starts_with("TEXCPT_");
}

constexpr bool table_holds() {
  for (std::size_t i = 0; i < KIND_TABLE.size(); ++i) {
    if (!row_holds(i)) {
      return false;
    }
  }
  return true;
}

constexpr bool every_high_byte_refused() {
  // The counter is wider than a byte on purpose: a std::uint8_t wraps from 255 to 0, so the
  // condition would hold forever.
  for (unsigned value = 16; value <= 255; ++value) {
    const auto decoded = TileException::try_from(static_cast<std::uint8_t>(value));
    // A refusal has to hand back the refused byte itself, so a caller can report it.
    if (decoded.has_value() || decoded.error() != value) {
      return false;
    }
  }
  return true;
}

constexpr int debug_kind_count() {
  int count = 0;
  // Walks the library's own list rather than the table, so a debug kind that is extra or missing
  // there changes the count. The six are the values 1, 2, 3, 4, 11 and 15.
  for (const TileException kind : TileException::KINDS) {
    count += kind.is_debug() ? 1 : 0;
  }
  return count;
}

// The kind is stored as a single byte, so a member or virtual function that enlarges the type
// fails here.
static_assert(sizeof(TileException) == 1);
static_assert(std::is_trivially_copyable_v<TileException>);
static_assert(table_holds());
static_assert(every_high_byte_refused());
static_assert(debug_kind_count() == 6);
static_assert(TileException::from_status(0xb0) == TileException::DataBreak);
// Bits 4 to 7 of 0x12345678 are the digit 7, the value of InvalidExchangeConfiguration.
static_assert(TileException::from_status(0x12345678) ==
              TileException::InvalidExchangeConfiguration);
// One side is wrapped in the class so that its own comparison is used; two bare enumerators would
// be compared by the language.
static_assert(TileException(TileException::None) != TileException::RetirementBreak);

// Goes through operator<<, the same path a log line or a test message takes.
std::string debug_text(TileException kind) {
  std::ostringstream out;
  out << kind;
  return out.str();
}

TEST(TileExceptionTest, EveryKindMatchesTheArchitectureTable) {
  for (std::size_t i = 0; i < KIND_TABLE.size(); ++i) {
    const KindRow& row = KIND_TABLE[i];
    // Adds the variant name to each failure in this pass; without it a failed expectation would
    // not tell which row it came from.
    SCOPED_TRACE(row.variant);
    EXPECT_TRUE(row_holds(i));
    const auto decoded = TileException::try_from(static_cast<std::uint8_t>(i));
    // An assertion rather than an expectation, because the lines below dereference the result and
    // that needs a value.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value(), i);
    EXPECT_EQ(TileException::from_status(static_cast<std::uint32_t>(i) << 4U).value(), i);
    EXPECT_EQ(decoded->architecture_name(), row.architecture);
    EXPECT_EQ(decoded->is_debug(), row.debug);
    EXPECT_EQ(debug_text(*decoded), row.variant);
  }
}

TEST(TileExceptionTest, TryFromRefusesSixteenAndAboveByGivingTheByteBack) {
  // 15 is the last accepted value and the loop starts right after it, so an off-by-one limit fails
  // on one side or the other.
  ASSERT_TRUE(TileException::try_from(15).has_value());
  EXPECT_EQ(*TileException::try_from(15), TileException::InstructionBreak);
  for (unsigned value = 16; value <= 255; ++value) {
    const auto decoded = TileException::try_from(static_cast<std::uint8_t>(value));
    // Ends the test on a wrongly accepted byte, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(decoded.has_value()) << value;
    EXPECT_EQ(decoded.error(), value);
  }
}

TEST(TileExceptionTest, FromStatusReadsOnlyBitsFourToSeven) {
  struct Case {
    std::uint32_t status;
    TileException::Kind kind;
  };
  // Neighbouring bits are set on both sides of the field: 0x0f fills the four bits below it and
  // 0x100 is the first bit above it, and both must decode as None. 0x80000040 keeps the 4 and
  // drops the top bit.
  constexpr Case cases[] = {
      {0xb0, TileException::DataBreak},
      {0x0f, TileException::None},
      {0xffffffff, TileException::InstructionBreak},
      {0xffffff0f, TileException::None},
      {0x12345678, TileException::InvalidExchangeConfiguration},
      {0x10, TileException::RetirementBreak},
      {0x80000040, TileException::BreakOnSync},
      {0x100, TileException::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TileException::from_status(c.status), c.kind) << std::hex << c.status;
  }
}

TEST(TileExceptionTest, EqualityFollowsTheValue) {
  EXPECT_EQ(TileException::from_status(0x10), TileException::RetirementBreak);
  EXPECT_NE(TileException(TileException::None), TileException::RetirementBreak);
  // Compares every pair in the list, a kind with itself included, so two entries that share a
  // value or an equality that ignores part of it would show up.
  for (const TileException a : TileException::KINDS) {
    for (const TileException b : TileException::KINDS) {
      EXPECT_EQ(a == b, a.value() == b.value());
    }
  }
}

TEST(TileExceptionTest, DebugTextIsTheVariantNameAlone) {
  // The whole string is compared, so a type name, a number or the TEXCPT_ name in the output would
  // fail.
  EXPECT_EQ(debug_text(TileException::PatchedBreak0), "PatchedBreak0");
  EXPECT_EQ(debug_text(TileException::None), "None");
  EXPECT_EQ(debug_text(TileException::InvalidExchangeConfiguration),
            "InvalidExchangeConfiguration");
}

}  // namespace
