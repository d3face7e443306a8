// Scratch M registers around work in a stopped context, and the special and program-counter
// reads built on them: exact TDI sequences, which error wins, and the write-back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>
#include <vyr/driver/device.hpp>

#include "fake_tile_registers.hpp"

namespace {

namespace reg = vyr::test::reg;
using vyr::driver::DriverError;
using vyr::driver::invalid_error;
using vyr::driver::Result;
using vyr::driver::timeout_error;
using vyr::test::Access;
using vyr::test::instruction;
using vyr::test::on_tile;
using vyr::test::read_of;
using vyr::test::sequence;
using vyr::test::write_of;
using namespace std::chrono_literals;

constexpr std::uint16_t TILE = 9;
constexpr std::uint32_t CONTEXT = 5;
// Context 5 owns bit 0x20 in the run break and resume registers, and bits 10 and 11 of the state
// word: stopped is 0x800, running is 0x400.
constexpr std::uint32_t CONTEXT_BIT = 1U << CONTEXT;
constexpr std::uint32_t STOPPED = 2U << (2 * CONTEXT);
constexpr std::uint32_t RUNNING = 1U << (2 * CONTEXT);

// Two scratch registers, an inactive context that counts as stopped, work that clobbers the
// debug data register and fails: both registers are written back, M1 first.
TEST(WithTileScratch, TwoRegistersAroundFailingWork) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(0, reg::DEBUG_DATA, 0x12345678);
  const DriverError work_failed = invalid_error("work failed");
  // The flag true lets the state 0 of the new fake pass as stopped, so the expected trace has no
  // write to the run break or resume register.
  const auto result = on_tile(fake, 0, 1).with_scratch<2>(true, [&]() -> Result<int> {
    // Goes straight to the fake, so the write appears in the trace between the last save and the
    // first write-back. The cast drops a result that does not matter here.
    static_cast<void>(fake.registers.write(0, reg::DEBUG_DATA, 0));
    return std::unexpected(work_failed);
  });
  EXPECT_EQ(result, std::unexpected(work_failed));
  // Saving is an instruction followed by a data read; writing back is the reverse, a data write
  // and then the instruction that loads the register from it. The run break register is read even
  // though no stop turns out to be needed.
  EXPECT_EQ(fake.trace.entries(),
            sequence({{read_of(0, reg::CONTEXT_STATE, 0), read_of(0, reg::RUN_BREAK, 0)},
                      instruction(0, 1, 0x43008070),
                      {read_of(0, reg::DEBUG_DATA, 0x12345678)},
                      instruction(0, 1, 0x43108070),
                      {read_of(0, reg::DEBUG_DATA, 0x12345678), write_of(0, reg::DEBUG_DATA, 0),
                       write_of(0, reg::DEBUG_DATA, 0x12345678)},
                      instruction(0, 1, 0x41010070),
                      {write_of(0, reg::DEBUG_DATA, 0x12345678)},
                      instruction(0, 1, 0x41000070)}));
  EXPECT_EQ(fake.registers.value(0, reg::DEBUG_DATA), 0x12345678U);
  EXPECT_EQ(fake.registers.value(0, reg::DEBUG_INSTRUCTION), 0x41000070U);
}

// Three scratch registers holding different words around work that succeeds: each word goes
// back to its own register, M2 first.
TEST(WithTileScratch, WritesEachSavedWordBackToItsOwnRegisterHighestFirst) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  // Three different words, so a write-back that mixes up the registers or repeats one word would
  // show in the trace.
  fake.registers.script(TILE, reg::DEBUG_DATA, {0xa0, 0xa1, 0xa2});
  const auto result = on_tile(fake, TILE, CONTEXT).with_scratch<3>(false, [&]() -> Result<int> {
    static_cast<void>(fake.registers.write(TILE, reg::DEBUG_DATA, 0xbad));
    return 5;
  });
  EXPECT_EQ(result, 5);
  // The save order is M0, M1, M2 and the write-back runs backwards. M2 is the last one saved, but
  // its word is still written to the data register again, because the work has left 0xbad there.
  EXPECT_EQ(
      fake.trace.entries(),
      sequence({{read_of(TILE, reg::CONTEXT_STATE, STOPPED), read_of(TILE, reg::RUN_BREAK, 0)},
                instruction(TILE, CONTEXT, 0x43008070),
                {read_of(TILE, reg::DEBUG_DATA, 0xa0)},
                instruction(TILE, CONTEXT, 0x43108070),
                {read_of(TILE, reg::DEBUG_DATA, 0xa1)},
                instruction(TILE, CONTEXT, 0x43208070),
                {read_of(TILE, reg::DEBUG_DATA, 0xa2), write_of(TILE, reg::DEBUG_DATA, 0xbad),
                 write_of(TILE, reg::DEBUG_DATA, 0xa2)},
                instruction(TILE, CONTEXT, 0x41020070),
                {write_of(TILE, reg::DEBUG_DATA, 0xa1)},
                instruction(TILE, CONTEXT, 0x41010070),
                {write_of(TILE, reg::DEBUG_DATA, 0xa0)},
                instruction(TILE, CONTEXT, 0x41000070)}));
}

TEST(ReadTileProgramCounter, ExactSequenceOnAStoppedContext) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  // Bits of contexts 0 and 1. The context here is already stopped, so the word is read and not
  // written.
  fake.registers.set(TILE, reg::RUN_BREAK, 0x3);
  // The data register is read twice: first for the old content of M0, then for the program
  // counter. Returning the first word would give 0xaaaa5555.
  fake.registers.script(TILE, reg::DEBUG_DATA, {0xaaaa5555, 0x00401234});
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).read_program_counter(), 0x00401234U);
  // Between the save and the write-back, 0x41000000 brings the program counter into M0 and
  // 0x43008070 copies M0 to the data register. M0 then gets its old word back.
  EXPECT_EQ(
      fake.trace.entries(),
      sequence({{read_of(TILE, reg::CONTEXT_STATE, STOPPED), read_of(TILE, reg::RUN_BREAK, 0x3)},
                instruction(TILE, CONTEXT, 0x43008070),
                {read_of(TILE, reg::DEBUG_DATA, 0xaaaa5555)},
                instruction(TILE, CONTEXT, 0x41000000),
                instruction(TILE, CONTEXT, 0x43008070),
                {read_of(TILE, reg::DEBUG_DATA, 0x00401234),
                 write_of(TILE, reg::DEBUG_DATA, 0xaaaa5555)},
                instruction(TILE, CONTEXT, 0x41000070)}));
  EXPECT_EQ(fake.registers.blocks_checked(), 1U) << "the tile's block is checked once";
}

TEST(ReadTileProgramCounter, RefusesContextSevenAndUpWithoutAnyAccess) {
  vyr::test::FakeTileDebug fake;
  // 7 is the first number past the last context; 16 and 32 are where the state shift and the bit
  // shift would reach the word width. The range check must come before both the shifts and the
  // stop request.
  for (const std::uint32_t context : {7U, 16U, 32U, 0xffffffffU}) {
    EXPECT_EQ(on_tile(fake, TILE, context).read_program_counter(),
              std::unexpected(invalid_error("tile context out of range")));
  }
  EXPECT_TRUE(fake.trace.entries().empty());
}

// The program-counter read does not let an inactive context count as stopped.
TEST(ReadTileProgramCounter, InactiveContextTimesOutWithoutAnyInstruction) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::RUN_BREAK, 0x1);
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).read_program_counter(),
            std::unexpected(timeout_error("stopping tile context")));
  EXPECT_TRUE(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION).empty());
  // The request is 0x1 | 0x20 = 0x21, and after the timeout the old 0x1 is written back, so the
  // break request does not stay behind.
  EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
            (std::vector<std::uint32_t>{0x1 | CONTEXT_BIT, 0x1}));
  EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME), std::vector<std::uint32_t>{CONTEXT_BIT});
}

TEST(ReadTileSpecialInContext, FailingSaveRunsNothingElse) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  // A steady status, so every instruction would fail. That the trace holds just one shows that the
  // read ends with the first failure.
  fake.registers.set(TILE, reg::DEBUG_STATUS, 0x1);
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).read_special(0x41230000, false),
            std::unexpected(invalid_error("TDI instruction failed with status 0x1")));
  EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION),
            std::vector<std::uint32_t>{0x43008070});
  // Writing to the data register is the first step of a write-back. There is none here, as M0 was
  // not saved and there is no word to put back.
  EXPECT_TRUE(fake.trace.writes(TILE, reg::DEBUG_DATA).empty());
}

// The outcome of a special read on a running context that stops: the first failure up to the
// value read; then a failure of the M0 write-back. The run break register is written back and
// the context resumed on every path.
TEST(ReadTileSpecialInContext, PrecedenceOfErrors) {
  // Builds the error as std::unexpected, which converts to the result type in the table.
  const auto failed = [](const char* status) {
    return std::unexpected(
        invalid_error(std::string("TDI instruction failed with status 0x") + status));
  };
  const auto timed_out = std::unexpected(timeout_error("TDI instruction"));
  constexpr std::uint32_t SPECIAL_WORD = 0x41770000;
  // The words in order: save M0, run the special instruction, copy its result out of M0, write M0
  // back.
  const std::vector<std::uint32_t> all_words{0x43008070, SPECIAL_WORD, 0x43008070, 0x41000070};
  // The status reads of the save, the special instruction, the copy and the write-back, in
  // turn; every status read after them shows `then`.
  const struct {
    const char* name;
    std::vector<std::uint32_t> statuses;
    std::uint32_t then;
    Result<std::uint32_t> expected;
    std::vector<std::uint32_t> words;  // TDI words written, in order
  } cases[] = {
      {"nothing fails", {}, 0, 0x2222, all_words},
      {"save fails", {0x1}, 0, failed("1"), {0x43008070}},
      {"save times out", {}, 0x8, timed_out, {0x43008070}},
      {"special fails", {0, 0x2}, 0, failed("2"), {0x43008070, SPECIAL_WORD, 0x41000070}},
      {"special and M0 write-back fail",
       {0, 0x12, 0x4},
       0,
       failed("12"),
       {0x43008070, SPECIAL_WORD, 0x41000070}},
      {"copy and M0 write-back fail", {0, 0, 0x3, 0x5}, 0, failed("3"), all_words},
      {"copy and M0 write-back time out", {0, 0}, 0x8, timed_out, all_words},
      {"M0 write-back fails", {0, 0, 0}, 0x6, failed("6"), all_words},
      {"M0 write-back times out", {0, 0, 0}, 0xf, timed_out, all_words},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    vyr::test::FakeTileDebug fake;
    // Keeps the timeouts short: with the deadline 100 ms after its own clock read, the reads at
    // 30, 60 and 90 ms go on and the one at 120 ms ends the wait.
    fake.clock.set_step(30ms);
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    // Scripted values come before the steady one, so the first state read shows the context
    // running and the later ones show it stopped.
    fake.registers.script(TILE, reg::CONTEXT_STATE, {RUNNING});
    // 0x1111 is the old content of M0 and 0x2222 the value read, so returning the saved word by
    // mistake would show.
    fake.registers.script(TILE, reg::DEBUG_DATA, {0x1111, 0x2222});
    fake.registers.script(TILE, reg::DEBUG_STATUS, row.statuses);
    fake.registers.set(TILE, reg::DEBUG_STATUS, row.then);
    const auto result = on_tile(fake, TILE, CONTEXT).read_special(SPECIAL_WORD, false);
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION), row.words);
    // The same two writes are expected in every row: the request with 0x20, then the old 0. No
    // failure in between may leave the context halted.
    EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
              (std::vector<std::uint32_t>{CONTEXT_BIT, 0}));
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME),
              std::vector<std::uint32_t>{CONTEXT_BIT});
  }
}

// The first failing step of the write-back ends it: M0 is not written back after M1 failed.
TEST(WithTileScratch, FailedWriteBackOfM1LeavesM0AsTheWorkLeftIt) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  // Status reads 0 and 1 are the saves; the write-back of M1 owns the next one.
  fake.registers.script(TILE, reg::DEBUG_STATUS, {0, 0, 0x4});
  const auto result =
      on_tile(fake, TILE, CONTEXT).with_scratch<2>(false, []() -> Result<int> { return 3; });
  // The work returned 3, but a failed write-back replaces a success: the context no longer has its
  // own registers, and the caller has to learn of it.
  EXPECT_EQ(result, std::unexpected(invalid_error("TDI instruction failed with status 0x4")));
  EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION),
            (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070}));
}

TEST(WithTileScratch, FailedSaveOfM1WritesNothingBack) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  // The save of M0 succeeds and that of M1 fails. The work has not run at that point, so the
  // registers have not been used as scratch and M0 needs no write-back.
  fake.registers.script(TILE, reg::DEBUG_STATUS, {0x0, 0x4});
  int runs = 0;
  EXPECT_EQ(
      on_tile(fake, TILE, CONTEXT).with_scratch<2>(false, [&]() -> Result<int> { return ++runs; }),
      std::unexpected(invalid_error("TDI instruction failed with status 0x4")));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION),
            (std::vector<std::uint32_t>{0x43008070, 0x43108070}));
  EXPECT_TRUE(fake.trace.writes(TILE, reg::DEBUG_DATA).empty());
}

TEST(WithTileScratch, SixteenRegistersAtMostAndNoneAtAll) {
  {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    int runs = 0;
    // The count is not refused when compiled. The saves run for M0 to M15, and index 16 is then
    // refused without an instruction, which makes 16 words. The work does not run and nothing is
    // written back.
    EXPECT_EQ(on_tile(fake, TILE, CONTEXT)
                  .with_scratch<17>(false, [&]() -> Result<int> { return ++runs; }),
              std::unexpected(invalid_error("M register index out of range")));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION).size(), 16U);
    EXPECT_TRUE(fake.trace.writes(TILE, reg::DEBUG_DATA).empty());
  }
  {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    EXPECT_EQ(
        on_tile(fake, TILE, CONTEXT).with_scratch<16>(false, []() -> Result<int> { return 1; }), 1);
    const auto words = fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION);
    // 16 saves and 16 write-backs. Entry 15 is the save of M15, entry 16 its write-back and entry
    // 31 the write-back of M0. An assertion, as the lines below index into the list.
    ASSERT_EQ(words.size(), 32U);
    EXPECT_EQ(words[15], 0x43f08070U);
    EXPECT_EQ(words[16], 0x410f0070U);
    EXPECT_EQ(words[31], 0x41000070U);
  }
  {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    EXPECT_EQ(
        on_tile(fake, TILE, CONTEXT).with_scratch<0>(false, []() -> Result<int> { return 1; }), 1);
    // With no scratch register, what remains is the check of the context: one read of its state
    // and one of the run break register.
    EXPECT_EQ(fake.trace.registers().size(), 2U);
  }
}

// Work that throws: the scratch registers are written back, then the run break register and
// the resume, and the exception goes on; a failing write-back does not replace it.
TEST(WithTileScratch, WritesBackWhenTheWorkThrows) {
  for (const bool write_back_fails : {false, true}) {
    SCOPED_TRACE(write_back_fails ? "write-back fails" : "write-back succeeds");
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    fake.registers.script(TILE, reg::CONTEXT_STATE, {RUNNING});
    fake.registers.script(TILE, reg::DEBUG_DATA, {0x10, 0x11});
    if (write_back_fails) {
      // The two saves succeed and the write-back of M1 fails, while the exception from the work is
      // already on its way.
      fake.registers.script(TILE, reg::DEBUG_STATUS, {0, 0, 0x1});
    }
    try {
      static_cast<void>(on_tile(fake, TILE, CONTEXT).with_scratch<2>(false, [&]() -> Result<int> {
        static_cast<void>(fake.registers.write(TILE, reg::DEBUG_DATA, 0xbad));
        throw std::runtime_error("work threw");
      }));
      // Reached only if the exception was swallowed; without this line such a run would pass the
      // try block unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "work threw");
    }
    const auto words = fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION);
    if (write_back_fails) {
      // 0x11 is in the data register although the write-back failed: the word is written first and
      // the instruction that takes it over comes after. The failure then ends the write-back, so
      // 0x10 does not follow.
      EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_DATA),
                (std::vector<std::uint32_t>{0xbad, 0x11}));
      EXPECT_EQ(words, (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070}));
    } else {
      EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_DATA),
                (std::vector<std::uint32_t>{0xbad, 0x11, 0x10}));
      EXPECT_EQ(words,
                (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070, 0x41000070}));
    }
    // The context is released even when the work throws and the write-back fails, so an exception
    // cannot leave it halted.
    EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
              (std::vector<std::uint32_t>{CONTEXT_BIT, 0}));
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME),
              std::vector<std::uint32_t>{CONTEXT_BIT});
    // The scratch write-back comes before the run break write-back, while the context is stopped.
    const auto& entries = fake.trace.entries();
    const auto restore =
        std::find(entries.begin(), entries.end(), write_of(TILE, reg::RUN_BREAK, 0));
    // Searches from the run break write-back onwards. Once the context may run again, loading M0
    // would overwrite a register that is in use.
    EXPECT_EQ(std::find(restore, entries.end(), write_of(TILE, reg::DEBUG_INSTRUCTION, 0x41000070)),
              entries.end());
  }
}

TEST(WithTileScratch, ReturnsTheWorksResultType) {
  // A null pointer is enough, because decltype does not evaluate its operand and no call takes
  // place. Its const type also requires that the method can be called on a const Device.
  const vyr::driver::Device* device = nullptr;
  using FromDevice = decltype(device->with_tile_scratch<3>(
      0, 0, false, []() -> Result<std::vector<int>> { return {}; }));
  static_assert(std::is_same_v<FromDevice, Result<std::vector<int>>>);
}

}  // namespace
