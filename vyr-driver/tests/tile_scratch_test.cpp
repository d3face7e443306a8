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
constexpr std::uint32_t CONTEXT_BIT = 1U << CONTEXT;
constexpr std::uint32_t STOPPED = 2U << (2 * CONTEXT);
constexpr std::uint32_t RUNNING = 1U << (2 * CONTEXT);

// Two scratch registers, an inactive context that counts as stopped, work that clobbers the
// debug data register and fails: both registers are written back, M1 first.
TEST(WithTileScratch, TwoRegistersAroundFailingWork) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(0, reg::DEBUG_DATA, 0x12345678);
  const DriverError work_failed = invalid_error("work failed");
  const auto result = on_tile(fake, 0, 1).with_scratch<2>(true, [&]() -> Result<int> {
    static_cast<void>(fake.registers.write(0, reg::DEBUG_DATA, 0));
    return std::unexpected(work_failed);
  });
  EXPECT_EQ(result, std::unexpected(work_failed));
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
  fake.registers.script(TILE, reg::DEBUG_DATA, {0xa0, 0xa1, 0xa2});
  const auto result = on_tile(fake, TILE, CONTEXT).with_scratch<3>(false, [&]() -> Result<int> {
    static_cast<void>(fake.registers.write(TILE, reg::DEBUG_DATA, 0xbad));
    return 5;
  });
  EXPECT_EQ(result, 5);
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
  fake.registers.set(TILE, reg::RUN_BREAK, 0x3);
  fake.registers.script(TILE, reg::DEBUG_DATA, {0xaaaa5555, 0x00401234});
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).read_program_counter(), 0x00401234U);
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
}

TEST(ReadTileProgramCounter, RefusesContextSevenAndUpWithoutAnyAccess) {
  vyr::test::FakeTileDebug fake;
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
  EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
            (std::vector<std::uint32_t>{0x1 | CONTEXT_BIT, 0x1}));
  EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME), std::vector<std::uint32_t>{CONTEXT_BIT});
}

TEST(ReadTileSpecialInContext, FailingSaveRunsNothingElse) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
  fake.registers.set(TILE, reg::DEBUG_STATUS, 0x1);
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).read_special(0x41230000, false),
            std::unexpected(invalid_error("TDI instruction failed with status 0x1")));
  EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION),
            std::vector<std::uint32_t>{0x43008070});
  EXPECT_TRUE(fake.trace.writes(TILE, reg::DEBUG_DATA).empty());
}

// The outcome of a special read on a running context that stops: a failed run break write-back
// or resume first; then the first failure up to the value read; then a failed M0 write-back.
TEST(ReadTileSpecialInContext, PrecedenceOfErrors) {
  const DriverError state_read = invalid_error("state read failed");
  const DriverError run_break_read = invalid_error("run break read failed");
  const DriverError save = invalid_error("save failed");
  const DriverError special = invalid_error("special instruction failed");
  const DriverError copy = invalid_error("copy failed");
  const DriverError data_read = invalid_error("data read failed");
  const DriverError write_back_data = invalid_error("M0 write-back data failed");
  const DriverError write_back_word = invalid_error("M0 write-back instruction failed");
  const DriverError run_break_write_back = invalid_error("run break write-back failed");
  const DriverError resume = invalid_error("resume failed");
  using Failure = vyr::test::InjectedFailure;
  // Status reads 0 to 3 belong to the save, the special instruction, the copy and the
  // write-back; data reads 0 and 1 to the save and the value.
  const Failure f_state{Access::Read, reg::CONTEXT_STATE, 0, state_read};
  const Failure f_run_break{Access::Read, reg::RUN_BREAK, 0, run_break_read};
  const Failure f_save{Access::Read, reg::DEBUG_STATUS, 0, save};
  const Failure f_special{Access::Read, reg::DEBUG_STATUS, 1, special};
  const Failure f_copy{Access::Read, reg::DEBUG_STATUS, 2, copy};
  const Failure f_data{Access::Read, reg::DEBUG_DATA, 1, data_read};
  const Failure f_wb_data{Access::Write, reg::DEBUG_DATA, 0, write_back_data};
  const Failure f_wb_word{Access::Read, reg::DEBUG_STATUS, 3, write_back_word};
  const Failure f_rb_wb{Access::Write, reg::RUN_BREAK, 1, run_break_write_back};
  const Failure f_resume{Access::Write, reg::CONTEXT_RESUME, 0, resume};
  constexpr std::uint32_t SPECIAL_WORD = 0x41770000;
  const std::vector<std::uint32_t> all_words{0x43008070, SPECIAL_WORD, 0x43008070, 0x41000070};
  const struct {
    const char* name;
    std::vector<Failure> failures;
    Result<std::uint32_t> expected;
    std::vector<std::uint32_t> words;  // TDI words written, in order
    bool restored;                     // run break written back and resumed
  } cases[] = {
      {"nothing fails", {}, 0x2222, all_words, true},
      {"state read", {f_state}, std::unexpected(state_read), {}, false},
      {"run break read", {f_run_break}, std::unexpected(run_break_read), {}, false},
      {"save", {f_save}, std::unexpected(save), {0x43008070}, true},
      {"save and run break write-back",
       {f_save, f_rb_wb},
       std::unexpected(run_break_write_back),
       {0x43008070},
       false},
      {"special",
       {f_special},
       std::unexpected(special),
       {0x43008070, SPECIAL_WORD, 0x41000070},
       true},
      {"special and M0 write-back",
       {f_special, f_wb_data},
       std::unexpected(special),
       {0x43008070, SPECIAL_WORD},
       true},
      {"copy and M0 write-back instruction",
       {f_copy, f_wb_word},
       std::unexpected(copy),
       all_words,
       true},
      {"data read and M0 write-back",
       {f_data, f_wb_data},
       std::unexpected(data_read),
       {0x43008070, SPECIAL_WORD, 0x43008070},
       true},
      {"M0 write-back data",
       {f_wb_data},
       std::unexpected(write_back_data),
       {0x43008070, SPECIAL_WORD, 0x43008070},
       true},
      {"M0 write-back instruction", {f_wb_word}, std::unexpected(write_back_word), all_words, true},
      {"special and run break write-back",
       {f_special, f_rb_wb},
       std::unexpected(run_break_write_back),
       {0x43008070, SPECIAL_WORD, 0x41000070},
       false},
      {"M0 write-back and resume",
       {f_wb_word, f_resume},
       std::unexpected(resume),
       all_words,
       false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    fake.registers.script(TILE, reg::CONTEXT_STATE, {RUNNING});
    fake.registers.script(TILE, reg::DEBUG_DATA, {0x1111, 0x2222});
    for (const auto& failure : row.failures) {
      fake.registers.fail(TILE, failure);
    }
    const auto result = on_tile(fake, TILE, CONTEXT).read_special(SPECIAL_WORD, false);
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION), row.words);
    if (row.restored) {
      EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
                (std::vector<std::uint32_t>{CONTEXT_BIT, 0}));
      EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME),
                std::vector<std::uint32_t>{CONTEXT_BIT});
    }
  }
}

// The first failing step of the write-back ends it: M0 is not written back after M1 failed.
TEST(WithTileScratch, FailedWriteBackOfM1LeavesM0AsTheWorkLeftIt) {
  const DriverError injected = invalid_error("injected");
  for (const auto& [access, index] :
       {std::pair{Access::Write, reg::DEBUG_DATA}, std::pair{Access::Read, reg::DEBUG_STATUS}}) {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
    // Status reads 0 and 1 are the saves; the first write-back (M1) owns the next ones.
    fake.registers.fail(access, TILE, index, access == Access::Read ? 2 : 0, injected);
    const auto result =
        on_tile(fake, TILE, CONTEXT).with_scratch<2>(false, []() -> Result<int> { return 3; });
    EXPECT_EQ(result, std::unexpected(injected));
    const auto words = fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x41000070U), 0);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0x41010070U), access == Access::Read ? 1 : 0);
  }
}

TEST(WithTileScratch, FailedSaveOfM1WritesNothingBack) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, STOPPED);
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
      fake.registers.fail(Access::Write, TILE, reg::DEBUG_DATA, 1, invalid_error("injected"));
    }
    try {
      static_cast<void>(on_tile(fake, TILE, CONTEXT).with_scratch<2>(false, [&]() -> Result<int> {
        static_cast<void>(fake.registers.write(TILE, reg::DEBUG_DATA, 0xbad));
        throw std::runtime_error("work threw");
      }));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "work threw");
    }
    const auto words = fake.trace.writes(TILE, reg::DEBUG_INSTRUCTION);
    if (write_back_fails) {
      EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_DATA), std::vector<std::uint32_t>{0xbad});
      EXPECT_EQ(words, (std::vector<std::uint32_t>{0x43008070, 0x43108070}));
    } else {
      EXPECT_EQ(fake.trace.writes(TILE, reg::DEBUG_DATA),
                (std::vector<std::uint32_t>{0xbad, 0x11, 0x10}));
      EXPECT_EQ(words,
                (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070, 0x41000070}));
    }
    EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK),
              (std::vector<std::uint32_t>{CONTEXT_BIT, 0}));
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME),
              std::vector<std::uint32_t>{CONTEXT_BIT});
    // The scratch write-back comes before the run break write-back, while the context is stopped.
    const auto& entries = fake.trace.entries();
    const auto restore =
        std::find(entries.begin(), entries.end(), write_of(TILE, reg::RUN_BREAK, 0));
    EXPECT_EQ(std::find(restore, entries.end(), write_of(TILE, reg::DEBUG_INSTRUCTION, 0x41000070)),
              entries.end());
  }
}

TEST(WithTileScratch, ReturnsTheWorksResultType) {
  const vyr::driver::Device* device = nullptr;
  using FromDevice = decltype(device->with_tile_scratch<3>(
      0, 0, false, []() -> Result<std::vector<int>> { return {}; }));
  static_assert(std::is_same_v<FromDevice, Result<std::vector<int>>>);
}

}  // namespace
