// The tile debug operations of the real Device over a mapped window file: a second thread
// plays the tile where a wait must end, and the 100 ms deadlines run on the real clock. The
// register sequences and deadline edges are pinned on the scripted fake, in the other tile
// debug tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>
#include <vyr/driver/device.hpp>

#include "allocation_counter.hpp"
#include "register_window_file.hpp"
#include "tile_register_map.hpp"

namespace {

namespace reg = vyr::test::reg;
using vyr::driver::invalid_error;
using vyr::driver::Result;
using vyr::driver::timeout_error;
using namespace std::chrono_literals;

namespace instruction {

constexpr std::uint16_t TILE = 4;

// The real Device over a mapped window file.
class ExecuteOnDevice : public ::testing::Test {
 protected:
  // Declared before device because members are initialised in declaration order: open_device()
  // needs a finished window. Destruction runs the other way, so the device goes first.
  vyr::test::RegisterWindowFile window;
  vyr::driver::Device device = window.open_device();
};

// No tile thread is needed here: the debug status register of the new window reads 0, which is
// neither busy nor failed, so the first poll ends the wait.
TEST_F(ExecuteOnDevice, CompletesAndLeavesTheIssuedWords) {
  ASSERT_TRUE(device.execute_tile_instruction(0, 1, 0x41000070));
  EXPECT_EQ(window.tile_register(0, reg::DEBUG_CONTROL), 6U);
  EXPECT_EQ(window.tile_register(0, reg::DEBUG_CONTEXT), 1U);
  EXPECT_EQ(window.tile_register(0, reg::DEBUG_INSTRUCTION), 0x41000070U);
  // Reads the same register by its raw offset, which pins the address apart from the register map.
  // Tile blocks are 0x40 bytes apart from 0x30000, so tile 0 gives 0x30000 + 0 * 0x40 + 0x24 =
  // 0x30024.
  EXPECT_EQ(window.word(0x30024), 6U) << "tile 0 debug control register";
}

TEST_F(ExecuteOnDevice, BusyForAWhileThenDone) {
  // Bit 3 is the busy bit. It has to be set before the call, or the first poll would read 0 and
  // the call would return without waiting.
  window.set_tile_register(TILE, reg::DEBUG_STATUS, 0x8);
  std::atomic<bool> issued = false;
  std::thread tile_side([&] {
    // The instruction word is the last of the three writes that issue an instruction, so once it
    // shows up the control and context registers are already written.
    while (window.tile_register(TILE, reg::DEBUG_INSTRUCTION) != 0x43108070) {
      std::this_thread::yield();
    }
    issued = true;
    // Holds the status busy for a while after the issue, yet far less than the 100 ms deadline, so
    // the call has to poll and still succeeds.
    std::this_thread::sleep_for(5ms);
    // The low four bits of 0x10 are clear, so the instruction counts as done; bit 4 plays no part
    // in the decision.
    window.set_tile_register(TILE, reg::DEBUG_STATUS, 0x10);
  });
  const auto result = device.execute_tile_instruction(TILE, 2, 0x43108070);
  // Joined before any expectation, since the thread uses window and issued by reference and a
  // std::thread destroyed while joinable ends the program.
  tile_side.join();
  EXPECT_TRUE(issued);
  EXPECT_TRUE(result) << result.error();
}

TEST_F(ExecuteOnDevice, BusyForeverTimesOutNoEarlierThanTheDeadline) {
  window.set_tile_register(TILE, reg::DEBUG_STATUS, 0x8);
  // Taken before the call, so elapsed covers the register writes as well as the wait. Only a lower
  // bound is checked: how late the return comes depends on the scheduler.
  const auto start = std::chrono::steady_clock::now();
  const auto result = device.execute_tile_instruction(TILE, 2, 0x41000000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, std::unexpected(timeout_error("TDI instruction")));
  EXPECT_GE(elapsed, 100ms);
  EXPECT_EQ(vyr::driver::tile_debug::INSTRUCTION_TIMEOUT, 100ms);
}

TEST_F(ExecuteOnDevice, FailureStatusAndMRegisterRead) {
  // 0x5 has bit 3 clear and bits 0 and 2 set: not busy, but failed. The call returns at the first
  // poll, so no second thread is needed.
  window.set_tile_register(TILE, reg::DEBUG_STATUS, 0x5);
  EXPECT_EQ(device.execute_tile_instruction(TILE, 1, 0x41000000),
            std::unexpected(invalid_error("TDI instruction failed with status 0x5")));

  // The file keeps the failure status until it is overwritten. Left at 0x5, it would fail the
  // instruction that the register read below issues.
  window.set_tile_register(TILE, reg::DEBUG_STATUS, 0);
  window.set_tile_register(TILE, reg::DEBUG_DATA, 0xcafef00d);
  // Reading an M register first issues an instruction that copies it to the debug data register,
  // then reads that register. For index 15 the word is 0x43008070 + (15 << 20) = 0x43f08070.
  EXPECT_EQ(device.read_tile_m_register_in_context(TILE, 6, 15), 0xcafef00dU);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x43f08070U);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_CONTEXT), 6U);

  EXPECT_EQ(device.read_tile_m_register_in_context(TILE, 6, 16),
            std::unexpected(invalid_error("M register index out of range")));
  // The word of the previous read is still in place, so the refused index issued no instruction.
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x43f08070U);
}

// Tile 5119 is the last one that fits. Its control register is at 0x30000 + 5119 * 0x40 + 0x24 =
// 0x7ffe4, while tile 5120 would need 0x80024. The error names that offset because the control
// register is the first one an instruction writes.
TEST_F(ExecuteOnDevice, TileOutsideTheWindowWritesNothing) {
  ASSERT_TRUE(device.execute_tile_instruction(5119, 1, 0x41000000));
  EXPECT_EQ(window.word(0x7ffe4), 6U) << "tile 5119 debug control register";
  EXPECT_EQ(device.execute_tile_instruction(5120, 1, 0x41000000),
            std::unexpected(invalid_error("configuration offset 0x80024")));
}

}  // namespace instruction

namespace stop {

constexpr std::uint16_t TILE = 2;
constexpr std::uint32_t CONTEXT = 1;

// The context state register word with CONTEXT in `state` and the other contexts running.
constexpr std::uint32_t states_with(std::uint32_t state) {
  // Each context has a two-bit field, and 0x1555 holds the value 1 in the fields of contexts 0 to
  // 6. For context 1 the mask clears 0xc, leaving 0x1551; state 2 then adds 2 << 2 = 0x8 and gives
  // 0x1559.
  return (0x1555U & ~(3U << (2 * CONTEXT))) | (state << (2 * CONTEXT));
}

// The real Device over a mapped window file.
class WithTileContextOnDevice : public ::testing::Test {
 protected:
  vyr::test::RegisterWindowFile window;
  vyr::driver::Device device = window.open_device();
};

TEST_F(WithTileContextOnDevice, StopsWhenTheTileStopsTheContext) {
  constexpr std::uint32_t context_bit = 1U << CONTEXT;
  window.set_tile_register(TILE, reg::CONTEXT_STATE, states_with(1));
  // A run break bit of another context, number 6. It must survive both the stop request and the
  // write-back, so the request has to be ORed in and the old word put back whole.
  window.set_tile_register(TILE, reg::RUN_BREAK, 0x40);
  // The tile side: stops the context some milliseconds after the stop request shows up.
  std::thread tile_side([&] {
    // Waits for the stop request itself, so the context cannot appear stopped before the device
    // has asked for it.
    while ((window.tile_register(TILE, reg::RUN_BREAK) & context_bit) == 0) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(5ms);
    window.set_tile_register(TILE, reg::CONTEXT_STATE, states_with(2));
  });
  std::uint32_t run_break_during_work = 0;
  const auto result = device.with_tile_context(TILE, CONTEXT, false, [&]() -> Result<int> {
    // Sampled inside the work because the old value is back by the time the call returns.
    run_break_during_work = window.tile_register(TILE, reg::RUN_BREAK);
    return 7;
  });
  tile_side.join();
  EXPECT_EQ(result, 7);
  // The old 0x40 with the bit of context 1 added: 0x40 | 0x2 = 0x42.
  EXPECT_EQ(run_break_during_work, 0x42U);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x40U);
  // Only the stopped context is resumed; the bit of context 6 from the run break register is not
  // copied into the resume register.
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), context_bit);
}

// Nothing sets a context state here, so context 1 reads 0, inactive. With the flag false that does
// not count as stopped, and the wait runs to its deadline.
TEST_F(WithTileContextOnDevice, NeverStoppingTimesOutNoEarlierThanTheDeadline) {
  window.set_tile_register(0, reg::RUN_BREAK, 0x40);
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      device.with_tile_context(0, 1, false, [&]() -> Result<int> { return ++runs; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, std::unexpected(timeout_error("stopping tile context")));
  EXPECT_GE(elapsed, 100ms);
  EXPECT_EQ(vyr::driver::tile_debug::CONTEXT_STOP_TIMEOUT, 100ms);
  // The work must not run on a context that did not stop.
  EXPECT_EQ(runs, 0);
  // A timeout still undoes the stop request: the run break word is written back and the context
  // resumed with 1 << 1 = 0x2, so a context that stops late is not left halted.
  EXPECT_EQ(window.tile_register(0, reg::RUN_BREAK), 0x40U);
  EXPECT_EQ(window.tile_register(0, reg::CONTEXT_RESUME), 0x2U);
}

TEST_F(WithTileContextOnDevice, LeavesAStoppedOrRefusedContextUntouched) {
  window.set_tile_register(0, reg::RUN_BREAK, 0x40);
  // A marker value: a resume write would replace it, so finding 0xdead at the end shows that none
  // took place.
  window.set_tile_register(0, reg::CONTEXT_RESUME, 0xdead);
  int runs = 0;
  // Context 1 inactive, allowed to count as stopped.
  EXPECT_EQ(device.with_tile_context(0, 1, true, [&]() -> Result<int> { return ++runs; }), 1);
  // 7 is the first number past the last context. With 16 the state shift 2 * 16 reaches 32, and
  // with 32 the run break shift does; both are undefined on a 32-bit word, so the range check has
  // to come before the shifts.
  for (const std::uint32_t context : {7U, 16U, 32U, 0xffffffffU}) {
    EXPECT_EQ(device.tile_context_state(0, context),
              std::unexpected(invalid_error("tile context out of range")));
    EXPECT_EQ(device.with_tile_context(0, context, false, [&]() -> Result<int> { return ++runs; }),
              std::unexpected(invalid_error("tile context out of range")));
  }
  // The single run is the inactive context that was allowed to count as stopped; none of the
  // refused calls ran the work.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(window.tile_register(0, reg::RUN_BREAK), 0x40U);
  EXPECT_EQ(window.tile_register(0, reg::CONTEXT_RESUME), 0xdeadU);

  // In two-bit fields from the bottom, 0x2c is 00, 11, 10: context 0 reads 0, context 1 reads 3
  // and context 2 reads 2.
  window.set_tile_register(0, reg::CONTEXT_STATE, 0x2c);
  EXPECT_EQ(device.tile_context_state(0, 1), 3U);
  EXPECT_EQ(device.tile_context_state(0, 2), 2U);
  // Tile 5120 would start at 0x30000 + 5120 * 0x40 = 0x80000, just past the last tile block.
  EXPECT_EQ(device.tile_context_state(5120, 0),
            std::unexpected(invalid_error("configuration offset 0x80000")));
}

}  // namespace stop

namespace scratch {

constexpr std::uint16_t TILE = 9;
constexpr std::uint32_t CONTEXT = 5;
// For context 5 the bit is 0x20, and the state words below are 2 << 10 = 0x800 and 1 << 10 =
// 0x400.
constexpr std::uint32_t CONTEXT_BIT = 1U << CONTEXT;
constexpr std::uint32_t STOPPED = 2U << (2 * CONTEXT);
constexpr std::uint32_t RUNNING = 1U << (2 * CONTEXT);

// The real Device over a mapped window file. The file holds still, so the debug data register
// gives back the same word to the save and to the value read.
class ProgramCounterOnDevice : public ::testing::Test {
 protected:
  // The body runs after window and device are initialised, although they are declared below it.
  // The context state stays 0, so a test that does not set it works on an inactive context.
  ProgramCounterOnDevice() {
    window.set_tile_register(TILE, reg::RUN_BREAK, 0x1);
    // Marker for the resume register, replaced as soon as a context is resumed.
    window.set_tile_register(TILE, reg::CONTEXT_RESUME, 0xdead);
    window.set_tile_register(TILE, reg::DEBUG_DATA, 0x00401234);
  }
  vyr::test::RegisterWindowFile window;
  vyr::driver::Device device = window.open_device();
};

TEST_F(ProgramCounterOnDevice, StoppedContextIsReadAndLeftAlone) {
  // Context 0 is marked as running beside the stopped context 5, so the word is 0x801. The read
  // has to pick out its own field and not judge the whole word.
  window.set_tile_register(TILE, reg::CONTEXT_STATE, STOPPED | 0x1);
  EXPECT_EQ(device.read_tile_program_counter(TILE, CONTEXT), 0x00401234U);
  // The last instruction is the one that writes M0 back, since the read borrows M0 to carry the
  // program counter.
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x41000070U);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_CONTEXT), CONTEXT);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_DATA), 0x00401234U);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), 0xdeadU);
}

TEST_F(ProgramCounterOnDevice, RunningContextIsStoppedAndResumed) {
  window.set_tile_register(TILE, reg::CONTEXT_STATE, RUNNING);
  std::thread tile_side([&] {
    while ((window.tile_register(TILE, reg::RUN_BREAK) & CONTEXT_BIT) == 0) {
      std::this_thread::yield();
    }
    // Keeps the context running for a moment after the request, so the device has to wait for the
    // state to change.
    std::this_thread::sleep_for(3ms);
    window.set_tile_register(TILE, reg::CONTEXT_STATE, STOPPED);
  });
  const auto result = device.read_tile_program_counter(TILE, CONTEXT);
  tile_side.join();
  EXPECT_EQ(result, 0x00401234U);
  // During the read the register held 0x1 | 0x20 = 0x21; the bit of context 0 was there before and
  // stays.
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), CONTEXT_BIT);
}

TEST_F(ProgramCounterOnDevice, InactiveContextTimesOutNoEarlierThanTheDeadline) {
  // Marker for the instruction register: if the stop fails, M0 must not be saved or touched, so
  // this word has to remain.
  window.set_tile_register(TILE, reg::DEBUG_INSTRUCTION, 0x5a5a);
  const auto start = std::chrono::steady_clock::now();
  const auto result = device.read_tile_program_counter(TILE, CONTEXT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, std::unexpected(timeout_error("stopping tile context")));
  EXPECT_GE(elapsed, 100ms);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x5a5aU);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), CONTEXT_BIT);
}

// An inactive context: with inactive_is_quiescent set it is read at once and left alone; with
// it clear a stop is requested, which never comes.
TEST_F(ProgramCounterOnDevice, SpecialReadOfAnInactiveContextFollowsTheFlag) {
  EXPECT_EQ(device.read_tile_special_in_context(TILE, CONTEXT, 0x41230000, true), 0x00401234U);
  // The special instruction word 0x41230000 is no longer visible, because the copy out of M0 and
  // the write-back of M0 were issued after it.
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x41000070U);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_CONTEXT), CONTEXT);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), 0xdeadU);

  // The first half left a real instruction word behind. The marker makes an instruction from the
  // second half visible.
  window.set_tile_register(TILE, reg::DEBUG_INSTRUCTION, 0x5a5a);
  EXPECT_EQ(device.read_tile_special_in_context(TILE, CONTEXT, 0x41230000, false),
            std::unexpected(timeout_error("stopping tile context")));
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x5a5aU);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
  EXPECT_EQ(window.tile_register(TILE, reg::CONTEXT_RESUME), CONTEXT_BIT);
}

TEST_F(ProgramCounterOnDevice, ContextOutOfRangeTouchesNothing) {
  window.set_tile_register(TILE, reg::DEBUG_INSTRUCTION, 0x5a5a);
  for (const std::uint32_t context : {7U, 16U, 32U, 0xffffffffU}) {
    EXPECT_EQ(device.read_tile_program_counter(TILE, context),
              std::unexpected(invalid_error("tile context out of range")));
  }
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x5a5aU);
  EXPECT_EQ(window.tile_register(TILE, reg::RUN_BREAK), 0x1U);
}

TEST_F(ProgramCounterOnDevice, SuccessAllocatesNothing) {
  window.set_tile_register(TILE, reg::CONTEXT_STATE, STOPPED);
  {
    // Counts from here to the end of the block. The count is read straight after the call, before
    // the later expectation can add allocations of its own.
    const vyr::test::AllocationCounter allocations;
    const auto result = device.read_tile_program_counter(TILE, CONTEXT);
    EXPECT_EQ(allocations.count(), 0U);
    EXPECT_TRUE(result);
  }
  // Also with a stop and a restore; the tile side runs on its own thread.
  window.set_tile_register(TILE, reg::CONTEXT_STATE, RUNNING);
  // Started before the counter below exists, because creating a std::thread may itself allocate.
  std::thread tile_side([&] {
    while ((window.tile_register(TILE, reg::RUN_BREAK) & CONTEXT_BIT) == 0) {
      std::this_thread::yield();
    }
    window.set_tile_register(TILE, reg::CONTEXT_STATE, STOPPED);
  });
  std::size_t counted = 0;
  bool succeeded = false;
  {
    const vyr::test::AllocationCounter allocations;
    succeeded = device.read_tile_program_counter(TILE, CONTEXT).has_value();
    // Taken while the counter is alive and kept in a variable, so the join and the expectations
    // stay outside the measured span.
    counted = allocations.count();
  }
  tile_side.join();
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(counted, 0U);
}

TEST_F(ProgramCounterOnDevice, ScratchOnTheDeviceKeepsTheMRegisters) {
  window.set_tile_register(TILE, reg::CONTEXT_STATE, STOPPED);
  const auto result = device.with_tile_scratch<2>(TILE, CONTEXT, false, [&]() -> Result<int> {
    // Overwrites the debug data register, as real work would. The write-back therefore has to load
    // the saved word again before it issues each instruction.
    if (auto written = device.write_tile_debug(TILE, reg::DEBUG_DATA, 0); !written) {
      return std::unexpected(written.error());
    }
    return 11;
  });
  EXPECT_EQ(result, 11);
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_DATA), 0x00401234U);
  // M1 is written back before M0, so the M0 word is the last one in the register.
  EXPECT_EQ(window.tile_register(TILE, reg::DEBUG_INSTRUCTION), 0x41000070U);
}

}  // namespace scratch

}  // namespace
