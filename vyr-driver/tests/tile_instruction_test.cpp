// Debug instructions: the instruction words, one instruction issued and awaited, and the M
// register read, as register sequences and deadline edges on the scripted fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <vyr/driver/device.hpp>
#include <vyr/driver/tdi_instruction.hpp>

#include "fake_tile_registers.hpp"

namespace {

namespace reg = vyr::test::reg;
namespace tdi = vyr::driver::tdi_instruction;
using vyr::driver::DriverError;
using vyr::driver::invalid_error;
using vyr::driver::Result;
using vyr::driver::timeout_error;
using vyr::test::Access;
using vyr::test::CLOCK_READ;
using vyr::test::issued;
using vyr::test::on_tile;
using vyr::test::read_of;
using vyr::test::sequence;
using vyr::test::TraceEntry;
using namespace std::chrono_literals;

constexpr std::uint16_t TILE = 4;

// A put word is 0x43008070 with the index added at bit 20; a get word is 0x41000070 with the index
// at bit 16. Index 15 gives 0x43f08070 and 0x410f0070.
TEST(TdiInstruction, Words) {
  // Both builders have to work in constant expressions, which a run-time check could not show.
  static_assert(tdi::put_debug_data_m(0) == 0x43008070U);
  static_assert(tdi::get_debug_data_m(15) == 0x410f0070U);
  const struct {
    std::uint32_t index;
    // Empty where the index must be refused. The field has four bits: 16 << 20 is 0x1000000, which
    // falls on bit 24, outside the field and already set in the base word.
    std::optional<std::uint32_t> put;
  } puts[] = {{0, 0x43008070},  {1, 0x43108070},    {2, 0x43208070},
              {15, 0x43f08070}, {16, std::nullopt}, {0xffffffff, std::nullopt}};
  for (const auto& [index, put] : puts) {
    EXPECT_EQ(tdi::put_debug_data_m(index), put) << index;
  }
  EXPECT_EQ(tdi::get_debug_data_m(0), 0x41000070U);
  EXPECT_EQ(tdi::get_debug_data_m(1), 0x41010070U);
  EXPECT_EQ(tdi::get_debug_data_m(15), 0x410f0070U);
  EXPECT_EQ(tdi::GET_PROGRAM_COUNTER_M0, 0x41000000U);
}

class ExecuteOnFake : public ::testing::Test {
 protected:
  // Issues one instruction through the code under test, with the fake's registers and clock in
  // place of the device. Most tests keep the default tile.
  Result<void> execute(std::uint32_t context, std::uint32_t word, std::uint16_t tile = TILE) {
    return on_tile(fake, tile, context).execute_instruction(word);
  }
  vyr::test::FakeTileDebug fake;
};

TEST_F(ExecuteOnFake, WritesControlContextWordThenTakesDeadlineThenPolls) {
  ASSERT_TRUE(execute(1, 0x41000070));
  // The whole trace is compared, so an extra access, a missing one or a changed order fails. The
  // context must be in place before the instruction word, as that write starts the instruction.
  EXPECT_EQ(fake.trace.entries(),
            sequence({issued(TILE, 1, 0x41000070), {read_of(TILE, reg::DEBUG_STATUS, 0)}}));
  EXPECT_EQ(fake.registers.value(TILE, reg::DEBUG_CONTROL), 6U);
  EXPECT_EQ(fake.registers.value(TILE, reg::DEBUG_CONTEXT), 1U);
  EXPECT_EQ(fake.registers.value(TILE, reg::DEBUG_INSTRUCTION), 0x41000070U);
}

// Only bits 0 to 3 count, busy before failure, and a failure prints the whole word.
TEST_F(ExecuteOnFake, StatusThatIsNotBusyDecides) {
  // 0xfffffff0 succeeds because its low four bits are clear. 0x12 fails on bit 1 and the message
  // still prints the 1 above it. 0xfffffff7 fails at once, as bit 3, the busy bit, is the one low
  // bit it lacks.
  const struct {
    std::uint32_t status;
    Result<void> expected;
  } cases[] = {
      {0x0, {}},
      {0x10, {}},
      {0xfffffff0, {}},
      {0x1, std::unexpected(invalid_error("TDI instruction failed with status 0x1"))},
      {0x2, std::unexpected(invalid_error("TDI instruction failed with status 0x2"))},
      {0x4, std::unexpected(invalid_error("TDI instruction failed with status 0x4"))},
      {0x5, std::unexpected(invalid_error("TDI instruction failed with status 0x5"))},
      {0x12, std::unexpected(invalid_error("TDI instruction failed with status 0x12"))},
      {0xf5, std::unexpected(invalid_error("TDI instruction failed with status 0xf5"))},
      {0xfffffff7, std::unexpected(invalid_error("TDI instruction failed with status 0xfffffff7"))},
  };
  for (const auto& [status, expected] : cases) {
    // A new fake for each row, so the counts of status and clock reads below start from zero.
    vyr::test::FakeTileDebug local;
    local.registers.set(TILE, reg::DEBUG_STATUS, status);
    EXPECT_EQ(on_tile(local, TILE, 2).execute_instruction(0x41000000), expected)
        << std::hex << status;
    EXPECT_EQ(local.trace.count(Access::Read, TILE, reg::DEBUG_STATUS), 1U);
    EXPECT_EQ(local.trace.clock_reads(), 1U) << "only the deadline: no clock read after a status "
                                                "that is not busy";
  }
}

TEST_F(ExecuteOnFake, BusyPollsWithAClockReadAfterEachBusyStatus) {
  // Scripted values are handed out one per read. Three of them have bit 3 set, 0xf included, so
  // three clock reads follow; the fourth ends the wait without one.
  fake.registers.script(TILE, reg::DEBUG_STATUS, {0x8, 0xf, 0x8, 0x0});
  ASSERT_TRUE(execute(3, 0x43008070));
  EXPECT_EQ(fake.trace.entries(), sequence({issued(TILE, 3, 0x43008070),
                                            {read_of(TILE, reg::DEBUG_STATUS, 0x8), CLOCK_READ,
                                             read_of(TILE, reg::DEBUG_STATUS, 0xf), CLOCK_READ,
                                             read_of(TILE, reg::DEBUG_STATUS, 0x8), CLOCK_READ,
                                             read_of(TILE, reg::DEBUG_STATUS, 0x0)}}));
}

// Deadline at t0 + 100 ms; clock reads at t0 + 50 ms and t0 + 100 ms: the second one is at the
// deadline and ends the wait, with nothing accessed after it.
TEST_F(ExecuteOnFake, BusyAtTheDeadlineTimesOut) {
  // The clock moves on by this step at each read, which lets a test walk up to a deadline without
  // sleeping.
  fake.clock.set_step(50ms);
  fake.registers.set(TILE, reg::DEBUG_STATUS, 0x8);
  EXPECT_EQ(execute(1, 0x41000070), std::unexpected(timeout_error("TDI instruction")));
  EXPECT_EQ(fake.trace.entries(), sequence({issued(TILE, 1, 0x41000070),
                                            {read_of(TILE, reg::DEBUG_STATUS, 0x8), CLOCK_READ,
                                             read_of(TILE, reg::DEBUG_STATUS, 0x8), CLOCK_READ}}));
}

TEST_F(ExecuteOnFake, BusyWithFailureBitsIsBusyAndTimesOut) {
  // Bits 0 to 2 report a failure, but with bit 3 set they are not final, so the outcome is a
  // timeout and not a failed status.
  fake.registers.set(TILE, reg::DEBUG_STATUS, 0xf);
  EXPECT_EQ(execute(1, 0x41000070), std::unexpected(timeout_error("TDI instruction")));
  // 1 ms a clock read: the deadline read, 99 reads before it, the one at it.
  EXPECT_EQ(fake.trace.count(Access::Read, TILE, reg::DEBUG_STATUS), 100U);
  // One read sets the deadline and each of the 100 busy polls adds one: 1 + 100 = 101.
  EXPECT_EQ(fake.trace.clock_reads(), 101U);
}

// A done status read after the deadline has passed still counts: the clock is not consulted
// once a status that is not busy has been read.
TEST_F(ExecuteOnFake, DoneReadAfterTheDeadlineCounts) {
  fake.registers.script(TILE, reg::DEBUG_STATUS, {0x8, 0x8, 0x0});
  // Reads are counted from 0, so the clock jumps just before the third status read, the one that
  // returns 0. The jump is far past the 100 ms deadline.
  fake.registers.before(Access::Read, TILE, reg::DEBUG_STATUS, 2,
                        [this] { fake.clock.advance(10s); });
  ASSERT_TRUE(execute(1, 0x41000070));
  // The trace ends with the status read, so no clock read followed that could have turned success
  // into a timeout.
  EXPECT_EQ(fake.trace.entries().back(), read_of(TILE, reg::DEBUG_STATUS, 0));
}

// The writes may take longer than the whole wait: the deadline starts after them, and the
// status is read at least once.
TEST_F(ExecuteOnFake, DeadlineIsTakenAfterTheWrites) {
  // The two slowed writes take 2 s together, twenty times the wait. A deadline taken before either
  // of them would have passed by the first busy status.
  fake.registers.before_each(Access::Write, TILE, reg::DEBUG_CONTROL,
                             [this] { fake.clock.advance(1s); });
  fake.registers.before_each(Access::Write, TILE, reg::DEBUG_INSTRUCTION,
                             [this] { fake.clock.advance(1s); });
  fake.registers.script(TILE, reg::DEBUG_STATUS, {0x8, 0x8, 0x0});
  ASSERT_TRUE(execute(1, 0x41000070));
  EXPECT_EQ(fake.trace.count(Access::Read, TILE, reg::DEBUG_STATUS), 3U);
}

TEST_F(ExecuteOnFake, ContextIsWrittenUnchangedAndLastTileIsReachable) {
  // Issuing an instruction does not check the context number; 0xffffffff reaches the register as
  // it is. Code that needs a valid context has to check it earlier, as the program counter read
  // does.
  ASSERT_TRUE(execute(0xffffffff, 0x41000000, 5119));
  EXPECT_EQ(fake.registers.value(5119, reg::DEBUG_CONTEXT), 0xffffffffU);

  // Drops the accesses of the successful call, so the empty trace below speaks for the refused
  // tile alone.
  fake.trace.clear();
  EXPECT_EQ(execute(1, 0x41000000, 5120),
            std::unexpected(invalid_error("configuration offset 0x80024")));
  EXPECT_TRUE(fake.trace.entries().empty());
}

TEST_F(ExecuteOnFake, ReadMRegisterExecutesPutThenReadsData) {
  fake.registers.set(0, reg::DEBUG_DATA, 0x12345678);
  // M2 is fetched with the word 0x43008070 + (2 << 20) = 0x43208070. The data register is read
  // after the done status, since before that it need not hold the value yet.
  EXPECT_EQ(on_tile(fake, 0, 3).read_m_register(2), 0x12345678U);
  EXPECT_EQ(
      fake.trace.entries(),
      sequence({issued(0, 3, 0x43208070),
                {read_of(0, reg::DEBUG_STATUS, 0), read_of(0, reg::DEBUG_DATA, 0x12345678)}}));
}

TEST_F(ExecuteOnFake, ReadMRegisterRefusesIndexBeforeAnyAccess) {
  // Tile 5120 is outside the window as well, yet the expected error is the one about the index.
  // That fixes the order of the checks: index first, tile second.
  for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{5120}}) {
    for (const std::uint32_t index : {16U, 17U, 0xffffffffU}) {
      EXPECT_EQ(on_tile(fake, tile, 1).read_m_register(index),
                std::unexpected(invalid_error("M register index out of range")));
    }
  }
  EXPECT_TRUE(fake.trace.entries().empty());
}

TEST_F(ExecuteOnFake, ReadMRegisterDoesNotReadDataAfterAFailedInstruction) {
  // After a failed copy the data register still holds whatever was there before, so reading it
  // would pass off an old word as the value of M5.
  fake.registers.set(TILE, reg::DEBUG_STATUS, 0x2);
  EXPECT_EQ(on_tile(fake, TILE, 1).read_m_register(5),
            std::unexpected(invalid_error("TDI instruction failed with status 0x2")));
  EXPECT_EQ(fake.trace.count(Access::Read, TILE, reg::DEBUG_DATA), 0U);
}

}  // namespace
