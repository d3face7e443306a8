// Context state and running work with a context stopped: the restore on every path and the
// precedence of its errors, the wait's deadline edges, and exceptions from the work.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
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
using vyr::test::CLOCK_READ;
using vyr::test::on_tile;
using vyr::test::read_of;
using vyr::test::TraceEntry;
using vyr::test::write_of;
using namespace std::chrono_literals;

constexpr std::uint16_t TILE = 2;
constexpr std::uint32_t CONTEXT = 1;

// The context state register word with CONTEXT in `state` and the other contexts running.
constexpr std::uint32_t states_with(std::uint32_t state) {
  return (0x1555U & ~(3U << (2 * CONTEXT))) | (state << (2 * CONTEXT));
}

TEST(TileContextState, DecodesTwoBitsPerContext) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(0, reg::CONTEXT_STATE, 0x2c);
  const std::uint32_t expected[] = {0, 3, 2, 0, 0, 0, 0};
  for (std::uint32_t context = 0; context < 7; ++context) {
    EXPECT_EQ(on_tile(fake, 0, context).context_state(), expected[context]) << context;
  }
  // Bits 14 and up belong to no context.
  fake.registers.set(0, reg::CONTEXT_STATE, 0xffffc000);
  EXPECT_EQ(on_tile(fake, 0, 6).context_state(), 0U);
}

TEST(TileContextState, RefusesContextSevenAndUpBeforeAnyAccess) {
  vyr::test::FakeTileDebug fake;
  int invoked = 0;
  for (const std::uint32_t context : {7U, 16U, 32U, 0xffffffffU}) {
    const auto refused = std::unexpected(invalid_error("tile context out of range"));
    EXPECT_EQ(on_tile(fake, TILE, context).context_state(), refused);
    EXPECT_EQ(on_tile(fake, TILE, context)
                  .with_context_stopped(true, [&]() -> Result<int> { return ++invoked; }),
              refused);
  }
  EXPECT_EQ(invoked, 0);
  EXPECT_TRUE(fake.trace.entries().empty());
}

TEST(TileContextState, TileOutsideTheWindowFailsAtTheFirstStateRead) {
  vyr::test::FakeTileDebug fake;
  const auto refused = std::unexpected(invalid_error("configuration offset 0x80000"));
  EXPECT_EQ(on_tile(fake, 5120, 0).context_state(), refused);
  EXPECT_EQ(on_tile(fake, 5120, 0).with_context_stopped(false, []() -> Result<int> { return 1; }),
            refused);
  EXPECT_TRUE(fake.trace.entries().empty());
}

// One row per path through with_tile_context: what the run break and resume registers receive,
// whether the work runs, and which outcome wins.
TEST(WithTileContext, RestoreTable) {
  const DriverError work_failed = invalid_error("work failed");
  const DriverError stop_timeout = timeout_error("stopping tile context");
  // The plain case: a running context, its bit clear in the run break word, that stops at the
  // first read of the wait and whose work gives 42. Each row says how it differs.
  struct Row {
    const char* name = "";
    std::uint32_t initial_state = 1;
    std::uint32_t waited_state = 2;  // what every state read after the first shows
    std::uint32_t old_run_break = 0x40;
    bool inactive_is_quiescent = false;
    bool work_fails = false;
    bool work_runs = true;
    std::vector<std::uint32_t> run_break_writes{0x42, 0x40};
    std::vector<std::uint32_t> resume_writes{0x2};
    Result<int> expected = 42;
  };
  const std::vector<std::uint32_t> none;
  const Row cases[] = {
      // Already stopped: left as found.
      {.name = "stopped, state 2",
       .initial_state = 2,
       .run_break_writes = none,
       .resume_writes = none},
      {.name = "stopped, state 3, work fails",
       .initial_state = 3,
       .waited_state = 3,
       .work_fails = true,
       .run_break_writes = none,
       .resume_writes = none,
       .expected = std::unexpected(work_failed)},
      {.name = "inactive counts as stopped",
       .initial_state = 0,
       .waited_state = 0,
       .inactive_is_quiescent = true,
       .run_break_writes = none,
       .resume_writes = none},
      {.name = "inactive counts as stopped, work fails",
       .initial_state = 0,
       .waited_state = 0,
       .inactive_is_quiescent = true,
       .work_fails = true,
       .run_break_writes = none,
       .resume_writes = none,
       .expected = std::unexpected(work_failed)},
      // Stopped here, context bit clear before: write-back, then resume.
      {.name = "bit clear"},
      {.name = "bit clear, work fails",
       .waited_state = 3,
       .work_fails = true,
       .expected = std::unexpected(work_failed)},
      {.name = "bit clear, never stops",
       .waited_state = 1,
       .work_runs = false,
       .expected = std::unexpected(stop_timeout)},
      {.name = "inactive not allowed, stays inactive",
       .initial_state = 0,
       .waited_state = 0,
       .work_runs = false,
       .expected = std::unexpected(stop_timeout)},
      // Stopped here, context bit set before: write-back only.
      {.name = "bit set",
       .old_run_break = 0x2,
       .run_break_writes = {0x2, 0x2},
       .resume_writes = none},
      {.name = "bit set, work fails",
       .old_run_break = 0x42,
       .work_fails = true,
       .run_break_writes = {0x42, 0x42},
       .resume_writes = none,
       .expected = std::unexpected(work_failed)},
      {.name = "bit set, never stops",
       .waited_state = 1,
       .old_run_break = 0x2,
       .work_runs = false,
       .run_break_writes = {0x2, 0x2},
       .resume_writes = none,
       .expected = std::unexpected(stop_timeout)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    vyr::test::FakeTileDebug fake;
    fake.clock.set_step(10ms);
    fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(row.waited_state));
    fake.registers.script(TILE, reg::CONTEXT_STATE, {states_with(row.initial_state)});
    fake.registers.set(TILE, reg::RUN_BREAK, row.old_run_break);
    int runs = 0;
    const auto result = on_tile(fake, TILE, CONTEXT)
                            .with_context_stopped(row.inactive_is_quiescent, [&]() -> Result<int> {
                              ++runs;
                              if (row.work_fails) {
                                return std::unexpected(work_failed);
                              }
                              return 42;
                            });
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(runs, row.work_runs ? 1 : 0);
    EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK), row.run_break_writes);
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME), row.resume_writes);
    EXPECT_EQ(fake.trace.registers().size(),
              fake.trace.count(Access::Read, TILE, reg::CONTEXT_STATE) +
                  fake.trace.count(Access::Read, TILE, reg::RUN_BREAK) +
                  row.run_break_writes.size() + row.resume_writes.size())
        << "no other register is touched";
    if (!row.run_break_writes.empty()) {
      EXPECT_EQ(fake.registers.value(TILE, reg::RUN_BREAK), row.run_break_writes.back());
    }
  }
}

// Running with the run break word 0, showing state 3 at the first read of the wait.
TEST(WithTileContext, ExactSequenceOfAStopAndRestore) {
  vyr::test::FakeTileDebug fake;
  fake.registers.script(TILE, reg::CONTEXT_STATE, {states_with(1), states_with(3)});
  const auto result =
      on_tile(fake, TILE, CONTEXT).with_context_stopped(false, [&]() -> Result<std::string> {
        static_cast<void>(fake.registers.write(TILE, reg::DEBUG_DATA, 0xabc));
        return "done";
      });
  EXPECT_EQ(result, std::string("done"));
  EXPECT_EQ(fake.trace.entries(), (std::vector<TraceEntry>{
                                      read_of(TILE, reg::CONTEXT_STATE, states_with(1)),
                                      read_of(TILE, reg::RUN_BREAK, 0),
                                      write_of(TILE, reg::RUN_BREAK, 0x2),
                                      CLOCK_READ,
                                      read_of(TILE, reg::CONTEXT_STATE, states_with(3)),
                                      write_of(TILE, reg::DEBUG_DATA, 0xabc),
                                      write_of(TILE, reg::RUN_BREAK, 0),
                                      write_of(TILE, reg::CONTEXT_RESUME, 0x2),
                                  }));
}

TEST(WithTileContext, AlreadyStoppedCostsTwoReads) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(2));
  fake.registers.set(TILE, reg::RUN_BREAK, 0x7f);
  EXPECT_TRUE(on_tile(fake, TILE, CONTEXT).with_context_stopped(false, []() -> Result<void> {
    return {};
  }));
  EXPECT_EQ(fake.trace.entries(),
            (std::vector<TraceEntry>{read_of(TILE, reg::CONTEXT_STATE, states_with(2)),
                                     read_of(TILE, reg::RUN_BREAK, 0x7f)}));
}

// Deadline at t0 + 100 ms, clock reads 50 ms apart: the read at t0 + 100 ms is at the deadline.
TEST(WithTileContext, StillRunningAtTheDeadlineTimesOut) {
  vyr::test::FakeTileDebug fake;
  fake.clock.set_step(50ms);
  fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(1));
  const auto result =
      on_tile(fake, TILE, CONTEXT).with_context_stopped(false, []() -> Result<int> { return 1; });
  EXPECT_EQ(result, std::unexpected(timeout_error("stopping tile context")));
  const auto running = read_of(TILE, reg::CONTEXT_STATE, states_with(1));
  EXPECT_EQ(fake.trace.entries(),
            (std::vector<TraceEntry>{
                running, read_of(TILE, reg::RUN_BREAK, 0), write_of(TILE, reg::RUN_BREAK, 0x2),
                CLOCK_READ, running, CLOCK_READ, running, CLOCK_READ,
                write_of(TILE, reg::RUN_BREAK, 0), write_of(TILE, reg::CONTEXT_RESUME, 0x2)}));
}

// A stop that a state read shows counts even when that read was taken past the deadline.
TEST(WithTileContext, StopSeenAfterTheDeadlineCounts) {
  vyr::test::FakeTileDebug fake;
  fake.registers.script(TILE, reg::CONTEXT_STATE,
                        {states_with(1), states_with(1), states_with(1), states_with(2)});
  fake.registers.before(Access::Read, TILE, reg::CONTEXT_STATE, 3, [&] { fake.clock.advance(1s); });
  int runs = 0;
  const auto result =
      on_tile(fake, TILE, CONTEXT).with_context_stopped(false, [&]() -> Result<int> {
        return ++runs;
      });
  EXPECT_EQ(result, 1);
  // deadline, then one clock read after each of the two running reads of the wait; none after
  // the read that showed the stop.
  EXPECT_EQ(fake.trace.clock_reads(), 3U);
}

// Only 2 and 3 end the wait: a context that drops to inactive is still waited for, whatever
// inactive_is_quiescent says.
TEST(WithTileContext, InactiveDuringTheWaitDoesNotEndIt) {
  for (const bool inactive_is_quiescent : {false, true}) {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(0));
    fake.registers.script(TILE, reg::CONTEXT_STATE, {states_with(1)});
    int runs = 0;
    EXPECT_EQ(
        on_tile(fake, TILE, CONTEXT)
            .with_context_stopped(inactive_is_quiescent, [&]() -> Result<int> { return ++runs; }),
        std::unexpected(timeout_error("stopping tile context")));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME), std::vector<std::uint32_t>{0x2});
  }
}

TEST(WithTileContext, ReturnsTheWorksResultTypeAndTakesMoveOnlyWork) {
  vyr::test::FakeTileDebug fake;
  fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(2));
  auto owned = std::make_unique<int>(5);
  auto result =
      on_tile(fake, TILE, CONTEXT)
          .with_context_stopped(
              false, [owned = std::move(owned)]() mutable -> Result<std::unique_ptr<int>> {
                return std::move(owned);
              });
  static_assert(std::is_same_v<decltype(result), Result<std::unique_ptr<int>>>);
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, 5);

  // A named callable is invoked in place, not copied.
  int calls = 0;
  const auto count_calls = [&calls]() -> Result<int> { return ++calls; };
  EXPECT_EQ(on_tile(fake, TILE, CONTEXT).with_context_stopped(false, count_calls), 1);
  EXPECT_EQ(calls, 1);

  const vyr::driver::Device* device = nullptr;
  using FromDevice =
      decltype(device->with_tile_context(0, 0, false, []() -> Result<void> { return {}; }));
  static_assert(std::is_same_v<FromDevice, Result<void>>);
}

// Work that throws: the run break register is written back and the context resumed before the
// exception leaves.
TEST(WithTileContext, RestoresWhenTheWorkThrows) {
  {
    vyr::test::FakeTileDebug fake;
    fake.registers.script(TILE, reg::CONTEXT_STATE, {states_with(1), states_with(2)});
    fake.registers.set(TILE, reg::RUN_BREAK, 0x40);
    EXPECT_THROW(
        static_cast<void>(
            on_tile(fake, TILE, CONTEXT)
                .with_context_stopped(
                    false, []() -> Result<int> { throw std::runtime_error("work threw"); })),
        std::runtime_error);
    EXPECT_EQ(fake.trace.writes(TILE, reg::RUN_BREAK), (std::vector<std::uint32_t>{0x42, 0x40}));
    EXPECT_EQ(fake.trace.writes(TILE, reg::CONTEXT_RESUME), std::vector<std::uint32_t>{0x2});
  }
  {
    vyr::test::FakeTileDebug fake;
    fake.registers.set(TILE, reg::CONTEXT_STATE, states_with(3));
    EXPECT_THROW(
        static_cast<void>(
            on_tile(fake, TILE, CONTEXT)
                .with_context_stopped(
                    false, []() -> Result<int> { throw std::runtime_error("work threw"); })),
        std::runtime_error);
    EXPECT_EQ(fake.trace.registers().size(), 2U) << "an already stopped context is not touched";
  }
}

// The work is called as the caller passed it, an lvalue as an lvalue and an rvalue as an rvalue,
// whether the context was already stopped or had to be stopped for it.
TEST(WithTileContext, CallsTheWorkAsTheValueCategoryPassed) {
  struct Work {
    Result<int> operator()() & { return 1; }
    Result<int> operator()() && { return 2; }
  };
  // Left-only work compiles wherever it is passed as an lvalue.
  struct LeftOnlyWork {
    Result<int> operator()() & { return 3; }
  };
  for (const std::uint32_t initial : {1U, 2U}) {
    SCOPED_TRACE(initial == 1 ? "stopped for the work" : "already stopped");
    const auto run = [initial](auto&& work) {
      vyr::test::FakeTileDebug fake;
      fake.registers.script(TILE, reg::CONTEXT_STATE, {states_with(initial), states_with(2)});
      return on_tile(fake, TILE, CONTEXT)
          .with_context_stopped(false, std::forward<decltype(work)>(work));
    };
    Work lvalue;
    EXPECT_EQ(run(lvalue), 1);
    EXPECT_EQ(run(Work{}), 2);
    LeftOnlyWork left_only;
    EXPECT_EQ(run(left_only), 3);
  }
  const vyr::driver::Device* device = nullptr;
  Work lvalue;
  LeftOnlyWork left_only;
  static_assert(
      std::is_same_v<decltype(device->with_tile_context(0, 0, false, lvalue)), Result<int>>);
  static_assert(
      std::is_same_v<decltype(device->with_tile_scratch<2>(0, 0, false, left_only)), Result<int>>);
}

}  // namespace
