// The public constants and variant orders that callers and the hardware rely on, each stated as
// the number that the hardware documents or the format defines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>
#include <vyr/driver/frame.hpp>
#include <vyr/driver/host_buffer.hpp>
#include <vyr/driver/tdi_instruction.hpp>
#include <vyr/driver/tile_debug_registers.hpp>
#include <vyr/package.hpp>

#include "host_staging.hpp"

namespace {

namespace tile_debug = vyr::driver::tile_debug;
using vyr::driver::DriverError;
using vyr::package::PackageError;
using namespace std::chrono_literals;

// One row of a table: the name labels a failure, and both numbers are widened to 64 bits so that
// constants of different integer types share one table.
struct Constant {
  const char* name;
  std::uint64_t value;
  std::uint64_t expected;
};

// EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every wrong
// constant of the table.
void expect_constants(std::initializer_list<Constant> constants) {
  for (const auto& [name, value, expected] : constants) {
    EXPECT_EQ(value, expected) << name;
  }
}

// An offset is 0x30000 + tile * 64 + register * 4: tile 3, register 8 gives 0x30000 + 0xc0 + 0x20
// = 0x300e0. Register 16 of tile 0 runs on into register 0 of tile 1, as the index is not limited.
// Tile 5119, register 15 is the last register inside the 0x80000-byte window, and tile 5120 starts
// just past it. The largest 16-bit tile number shows that the sum is not cut to the window.
TEST(TileDebugRegisterMap, BlockOfSixteenRegistersPerTileAt0x30000) {
  expect_constants({
      {"BLOCK_BASE", tile_debug::BLOCK_BASE, 0x30000},
      {"BLOCK_STRIDE", tile_debug::BLOCK_STRIDE, 64},
      {"register_offset(0, 0)", tile_debug::register_offset(0, 0), 0x30000},
      {"register_offset(0, 1)", tile_debug::register_offset(0, 1), 0x30004},
      {"register_offset(3, 8)", tile_debug::register_offset(3, 8), 0x300e0},
      {"register_offset(0, 16)", tile_debug::register_offset(0, 16), 0x30040},
      {"register_offset(5119, 15)", tile_debug::register_offset(5119, 15), 0x7fffc},
      {"register_offset(5120, 0)", tile_debug::register_offset(5120, 0), 0x80000},
      {"register_offset(65535, 0)", tile_debug::register_offset(65535, 0), 0x42ffc0},
  });
}

// These are register indices, not byte offsets: DEBUG_STATUS, index 8, lies 32 bytes into its
// tile's block.
TEST(TileDebugRegisterMap, RegisterIndices) {
  expect_constants({
      {"CONTEXT_STATE", tile_debug::CONTEXT_STATE, 0},
      {"RUN_BREAK", tile_debug::RUN_BREAK, 1},
      {"DEBUG_INSTRUCTION", tile_debug::DEBUG_INSTRUCTION, 3},
      {"DEBUG_CONTEXT", tile_debug::DEBUG_CONTEXT, 4},
      {"CONTEXT_RESUME", tile_debug::CONTEXT_RESUME, 6},
      {"DEBUG_DATA", tile_debug::DEBUG_DATA, 7},
      {"DEBUG_STATUS", tile_debug::DEBUG_STATUS, 8},
      {"DEBUG_CONTROL", tile_debug::DEBUG_CONTROL, 9},
  });
}

// The mask must match the field width, (1 << 2) - 1 = 3. Seven contexts of two bits need 14 bits,
// which fit in one 32-bit value.
TEST(TileDebugRegisterMap, ContextStates) {
  expect_constants({
      {"CONTEXT_COUNT", tile_debug::CONTEXT_COUNT, 7},
      {"CONTEXT_STATE_BITS", tile_debug::CONTEXT_STATE_BITS, 2},
      {"CONTEXT_STATE_MASK", tile_debug::CONTEXT_STATE_MASK, 3},
      {"CONTEXT_INACTIVE", tile_debug::CONTEXT_INACTIVE, 0},
      {"CONTEXT_RUNNING", tile_debug::CONTEXT_RUNNING, 1},
      {"CONTEXT_STOPPED", tile_debug::CONTEXT_STOPPED, 2},
  });
  // Covers each value that a two-bit state can hold. Value 3 has no named constant in the table
  // above, yet is_stopped must accept it as well as 2.
  const bool stopped[] = {false, false, true, true};
  for (std::uint32_t state = 0; state < 4; ++state) {
    EXPECT_EQ(tile_debug::is_stopped(state), stopped[state]) << "state " << state;
  }
}

// The busy bit 0x8 and the failure mask 0x7 do not overlap, so one status word can be tested for
// either without disturbing the other.
TEST(TileDebugRegisterMap, InstructionIssueStatusAndWaits) {
  expect_constants({
      {"DEBUG_CONTROL_ISSUE", tile_debug::DEBUG_CONTROL_ISSUE, 6},
      {"DEBUG_STATUS_BUSY", tile_debug::DEBUG_STATUS_BUSY, 0x8},
      {"DEBUG_STATUS_FAILURE", tile_debug::DEBUG_STATUS_FAILURE, 0x7},
      {"tdi_instruction::M_REGISTER_COUNT", vyr::driver::tdi_instruction::M_REGISTER_COUNT, 16},
      {"tdi_instruction::GET_PROGRAM_COUNTER_M0",
       vyr::driver::tdi_instruction::GET_PROGRAM_COUNTER_M0, 0x41000000},
  });
  // The waits are chrono durations, not integers, so they are compared here instead of in the
  // table; the comparison converts units if they differ.
  EXPECT_EQ(tile_debug::INSTRUCTION_TIMEOUT, 100ms);
  EXPECT_EQ(tile_debug::CONTEXT_STOP_TIMEOUT, 100ms);
}

// The last offset is the window size less one 4-byte register: 0x80000 - 4 = 0x7fffc.
TEST(RegisterWindow, FiveHundredTwelveKiBOfRegisters) {
  expect_constants({
      {"REGISTER_WINDOW_SIZE", vyr::driver::REGISTER_WINDOW_SIZE, 0x80000},
      {"LAST_REGISTER_OFFSET", vyr::driver::LAST_REGISTER_OFFSET, 0x7fffc},
  });
}

// Header, payload and trailer must fill the frame exactly: 16 + 992 + 16 = 1024. The final flag is
// the single bit 27.
TEST(FrameFormat, Constants) {
  expect_constants({
      {"FRAME_SIZE", vyr::driver::FRAME_SIZE, 1024},
      {"FRAME_HEADER_SIZE", vyr::driver::FRAME_HEADER_SIZE, 16},
      {"FRAME_TRAILER_SIZE", vyr::driver::FRAME_TRAILER_SIZE, 16},
      {"FRAME_PAYLOAD_SIZE", vyr::driver::FRAME_PAYLOAD_SIZE, 992},
      {"FRAME_FINAL_FLAG", vyr::driver::FRAME_FINAL_FLAG, 0x08000000},
  });
}

// Alternative `Index` of `Variant` is `Alternative`: by type, by index, and through std::get.
// Each check compiles whatever the order is, so a reordering fails here rather than the build.
template <class Variant, std::size_t Index, class Alternative>
void expect_alternative(const char* name) {
  SCOPED_TRACE(name);
  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument.
  EXPECT_TRUE((std::is_same_v<std::variant_alternative_t<Index, Variant>, Alternative>));
  // Construction by type needs an alternative that occurs once in the variant and can be made
  // without arguments; a new alternative has to meet both to be checked here.
  const Variant by_type(std::in_place_type<Alternative>);
  EXPECT_EQ(by_type.index(), Index);
  // std::get throws std::bad_variant_access when another alternative is active, so a moved
  // alternative shows as a test failure. The cast discards the reference that is not needed.
  EXPECT_NO_THROW(static_cast<void>(std::get<Index>(by_type)));
  const Variant by_index(std::in_place_index<Index>);
  EXPECT_TRUE(std::holds_alternative<Alternative>(by_index));
}

TEST(DriverError, VariantsInDeclaredOrder) {
  using Value = decltype(DriverError::value);
  // The count catches an alternative appended at the end, which would leave all the index checks
  // below passing.
  EXPECT_EQ(std::variant_size_v<Value>, 5U);
  expect_alternative<Value, 0, DriverError::Io>("Io");
  expect_alternative<Value, 1, DriverError::Invalid>("Invalid");
  expect_alternative<Value, 2, DriverError::Timeout>("Timeout");
  expect_alternative<Value, 3, DriverError::Package>("Package");
  expect_alternative<Value, 4, DriverError::Elf>("Elf");

  // The builders make the variant their name says.
  EXPECT_EQ(vyr::driver::invalid_error("x").value.index(), 1U);
  EXPECT_EQ(vyr::driver::timeout_error("x").value.index(), 2U);
  EXPECT_EQ(vyr::driver::io_error("open device").value.index(), 0U);
}

// The positions differ from DriverError's: Io is 1 here and 0 there, Invalid is 4 here and 1
// there. An index means nothing without its error type.
TEST(PackageError, VariantsInDeclaredOrder) {
  using Value = decltype(PackageError::value);
  EXPECT_EQ(std::variant_size_v<Value>, 5U);
  expect_alternative<Value, 0, PackageError::Capnp>("Capnp");
  expect_alternative<Value, 1, PackageError::Io>("Io");
  expect_alternative<Value, 2, PackageError::Utf8>("Utf8");
  expect_alternative<Value, 3, PackageError::SchemaEnum>("SchemaEnum");
  expect_alternative<Value, 4, PackageError::Invalid>("Invalid");
}

// A host data image made without a count starts counting at 0: one capture of two slices leaves
// the count at 2.
TEST(HostDataImage, DefaultCountIsZero) {
  // Declared without braces on purpose of the check: only the member's own initializer makes the
  // count 0 here, and without it the value would be indeterminate.
  vyr::driver::HostDataImage image;
  EXPECT_EQ(image.capture_count, 0U);
  EXPECT_TRUE(image.bytes.empty());

  auto storage = vyr::driver::HostBuffer::create(64);
  ASSERT_TRUE(storage.has_value()) << storage.error();
  // The page covers the whole 64-byte buffer, so both slices, bytes 0 to 4 and 4 to 8, lie inside
  // page and storage.
  const vyr::driver::PageTable pages{{1, vyr::driver::HostPageRange{0, 64}}};
  const vyr::package::HostSlice slices[] = {
      {.page = 1, .page_offset = 0, .file_offset = 0, .size = 4},
      {.page = 1, .page_offset = 4, .file_offset = 4, .size = 4}};
  // Capture does not grow the image. The slices end at file offsets 4 and 8, so 8 bytes are the
  // least that lets both through; with an empty image the first would be refused and the count
  // would stay 0.
  image.bytes.resize(8);
  ASSERT_TRUE(vyr::driver::capture_output(*storage, pages, slices, image).has_value());
  EXPECT_EQ(image.capture_count, 2U);
}

}  // namespace
