// Each tile debug entry point of the real Device on a mapped window, against a tile that answers
// every access as the Device makes it: the words each one issues, the number of scratch M
// registers and the inactive_is_quiescent flag as the caller gave them, and the context and tile
// passed through to the registers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>
#include <vyr/driver/device.hpp>

#include "register_window_file.hpp"
#include "tile_register_map.hpp"
#include "trapped_tile.hpp"

// Readable failure messages for results.
namespace vyr::driver {
template <class T>
static void PrintTo(const Result<T>& result, std::ostream* out) {
  if (result) {
    *out << "0x" << std::hex << *result << std::dec;
  } else {
    *out << result.error();
  }
}
}  // namespace vyr::driver

namespace {

namespace reg = vyr::test::reg;
using vyr::driver::Result;
using vyr::driver::timeout_error;
using vyr::test::tile_register_offset;
using vyr::test::TrappedTile;
using vyr::test::WindowAccess;
using Words = std::vector<std::uint32_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t TILE = 9;
constexpr std::uint32_t CONTEXT = 5;

// A run break word with a bit that no context uses, so that a write-back is told apart from 0.
constexpr std::uint32_t OLD_RUN_BREAK = 0x80;

class DeviceEntry : public ::testing::Test {
 protected:
  vyr::test::RegisterWindowFile window;
  vyr::driver::Device device = window.open_device();
};

// Expected accesses to the debug registers of `tile`.
struct Expected {
  std::uint16_t tile;
  std::vector<WindowAccess> accesses;

  Expected& read(std::uint32_t index, std::uint32_t value) {
    accesses.push_back({tile_register_offset(tile, index), false, value});
    return *this;
  }
  Expected& write(std::uint32_t index, std::uint32_t value) {
    accesses.push_back({tile_register_offset(tile, index), true, value});
    return *this;
  }
  // One debug instruction that the tile completes at once.
  Expected& issue(std::uint32_t context, std::uint32_t word) {
    return write(reg::DEBUG_CONTROL, 6)
        .write(reg::DEBUG_CONTEXT, context)
        .write(reg::DEBUG_INSTRUCTION, word)
        .read(reg::DEBUG_STATUS, 0);
  }
};

std::vector<WindowAccess> traced(const TrappedTile& tile) {
  return {tile.trace().begin(), tile.trace().end()};
}

// The whole road of a program-counter read of a running context, access by access: the stop,
// M0 saved, 0x41000000, M0 copied out and read, M0 written back, the restore.
TEST_F(DeviceEntry, ProgramCounterReadOfARunningContext) {
  window.set_tile_register(TILE, reg::RUN_BREAK, 0x1);
  TrappedTile tile(window, TILE);
  tile.set_context_state(0, 2);  // stopped by its run break bit
  tile.set_context_state(CONTEXT, 1);
  tile.set_m_register(CONTEXT, 0, 0x00c0ffee);
  tile.set_program_counter(CONTEXT, 0x00401234);

  EXPECT_EQ(device.read_tile_program_counter(TILE, CONTEXT), 0x00401234U);

  Expected expected{TILE, {}};
  expected.read(reg::CONTEXT_STATE, 0x402)
      .read(reg::RUN_BREAK, 0x1)
      .write(reg::RUN_BREAK, 0x21)
      .read(reg::CONTEXT_STATE, 0x802)
      .issue(CONTEXT, 0x43008070)
      .read(reg::DEBUG_DATA, 0x00c0ffee)
      .issue(CONTEXT, 0x41000000)
      .issue(CONTEXT, 0x43008070)
      .read(reg::DEBUG_DATA, 0x00401234)
      .write(reg::DEBUG_DATA, 0x00c0ffee)
      .issue(CONTEXT, 0x41000070)
      .write(reg::RUN_BREAK, 0x1)
      .write(reg::CONTEXT_RESUME, 0x20);
  EXPECT_EQ(traced(tile), expected.accesses);
  EXPECT_EQ(tile.m_register(CONTEXT, 0), 0x00c0ffeeU);
  EXPECT_EQ(tile.context_state(CONTEXT), 1U);
}

// The special read runs the caller's word, whatever it is, between the save of M0 and the copy
// of M0 into the debug data register, and gives the value that word placed in M0.
TEST_F(DeviceEntry, SpecialReadIssuesTheCallersWord) {
  TrappedTile tile(window, TILE);
  tile.set_context_state(CONTEXT, 2);
  tile.set_m_register(CONTEXT, 0, 0x00c0ffee);
  tile.set_program_counter(CONTEXT, 0x00401234);
  const struct {
    std::uint32_t word;
    std::uint32_t value;
  } cases[] = {{0x41230000, 0x11110001},
               {0x4100ff00, 0x22220002},
               {0x40000001, 0x33330003},
               {0x41000000, 0x00401234}};
  for (const auto& [word, value] : cases) {
    if (word != 0x41000000) {
      tile.set_special_register(CONTEXT, word, value);
    }
  }
  for (const auto& [word, value] : cases) {
    SCOPED_TRACE(word);
    for (const bool inactive_is_quiescent : {false, true}) {
      tile.clear_trace();
      EXPECT_EQ(device.read_tile_special_in_context(TILE, CONTEXT, word, inactive_is_quiescent),
                value);
      EXPECT_EQ(tile.written(reg::DEBUG_INSTRUCTION),
                (Words{0x43008070, word, 0x43008070, 0x41000070}));
      EXPECT_EQ(tile.m_register(CONTEXT, 0), 0x00c0ffeeU);
    }
  }
}

// with_tile_scratch<N> saves exactly M0 to M(N-1) before the work, in ascending order, and
// writes exactly those back after it, in descending order, each from the value it saved.
class ScratchOfN : public DeviceEntry {
 protected:
  template <std::size_t N>
  void expect_first_n_kept() {
    SCOPED_TRACE("N = " + std::to_string(N));
    TrappedTile tile(window, TILE);
    tile.set_context_state(CONTEXT, 2);
    for (std::uint32_t m = 0; m < 16; ++m) {
      tile.set_m_register(CONTEXT, m, 0x5a000000U | m);
    }
    Words issued_before_work;
    const auto result = device.with_tile_scratch<N>(TILE, CONTEXT, false, [&]() -> Result<int> {
      issued_before_work = tile.written(reg::DEBUG_INSTRUCTION);
      for (std::uint32_t m = 0; m < 16; ++m) {  // the work uses every M register
        tile.set_m_register(CONTEXT, m, 0xdead0000U | m);
      }
      return 42;
    });
    EXPECT_EQ(result, 42);

    Words saves;
    Words write_backs;
    Words written_back_values;
    for (std::uint32_t m = 0; m < N; ++m) {
      saves.push_back(0x43008070U | (m << 20));
    }
    for (std::uint32_t m = N; m-- > 0;) {
      write_backs.push_back(0x41000070U | (m << 16));
      written_back_values.push_back(0x5a000000U | m);
    }
    EXPECT_EQ(issued_before_work, saves);
    Words issued = saves;
    issued.insert(issued.end(), write_backs.begin(), write_backs.end());
    EXPECT_EQ(tile.written(reg::DEBUG_INSTRUCTION), issued);
    EXPECT_EQ(tile.written(reg::DEBUG_DATA), written_back_values);
    for (std::uint32_t m = 0; m < 16; ++m) {
      EXPECT_EQ(tile.m_register(CONTEXT, m), (m < N ? 0x5a000000U : 0xdead0000U) | m) << "M" << m;
    }
  }
};

TEST_F(ScratchOfN, KeepsExactlyTheFirstNRegisters) {
  expect_first_n_kept<1>();
  expect_first_n_kept<2>();
  expect_first_n_kept<16>();
}

// An entry point that takes the flag, called with it; each yields 7 when its work runs.
struct FlagEntry {
  const char* name;
  std::function<Result<std::uint32_t>(bool inactive_is_quiescent)> call;
};

// An inactive context counts as stopped only when the caller says so: with the flag set nothing
// is written to the run break or context resume register, with it clear the context is asked
// to stop (this tile stops it at once), written back and resumed. The program-counter read
// always asks.
TEST_F(DeviceEntry, InactiveContextIsStoppedUnlessTheCallerSaysItIsQuiescent) {
  window.set_tile_register(TILE, reg::RUN_BREAK, OLD_RUN_BREAK);
  TrappedTile tile(window, TILE);
  tile.set_special_register(CONTEXT, 0x41230000, 7);
  tile.set_program_counter(CONTEXT, 7);
  const auto work = []() -> Result<std::uint32_t> { return 7; };
  const FlagEntry entries[] = {
      {"with_tile_context",
       [&](bool flag) { return device.with_tile_context(TILE, CONTEXT, flag, work); }},
      {"with_tile_scratch<1>",
       [&](bool flag) { return device.with_tile_scratch<1>(TILE, CONTEXT, flag, work); }},
      {"with_tile_scratch<3>",
       [&](bool flag) { return device.with_tile_scratch<3>(TILE, CONTEXT, flag, work); }},
      {"read_tile_special_in_context",
       [&](bool flag) {
         return device.read_tile_special_in_context(TILE, CONTEXT, 0x41230000, flag);
       }},
      {"read_tile_program_counter",
       [&](bool /*flag*/) { return device.read_tile_program_counter(TILE, CONTEXT); }},
  };
  for (const auto& [name, call] : entries) {
    for (const bool inactive_is_quiescent : {true, false}) {
      SCOPED_TRACE(std::string(name) + (inactive_is_quiescent ? " set" : " clear"));
      tile.set_context_state(CONTEXT, 0);
      tile.clear_trace();
      EXPECT_EQ(call(inactive_is_quiescent), 7U);
      const bool asks = !inactive_is_quiescent || std::string(name) == "read_tile_program_counter";
      EXPECT_EQ(tile.written(reg::RUN_BREAK), (asks ? Words{0xa0, 0x80} : Words{}));
      EXPECT_EQ(tile.written(reg::CONTEXT_RESUME), asks ? Words{0x20} : Words{});
    }
  }
}

// With the flag clear and nobody stopping the inactive context, the stop times out after
// 100 ms: no debug instruction is issued, the work does not run, and the run break register is
// written back and the context resumed.
TEST_F(DeviceEntry, InactiveContextThatNeverStopsTimesOut) {
  window.set_tile_register(TILE, reg::RUN_BREAK, OLD_RUN_BREAK);
  TrappedTile tile(window, TILE);
  tile.never_stop(CONTEXT);
  std::uint32_t runs = 0;
  const FlagEntry entries[] = {
      {"with_tile_scratch<2>",
       [&](bool flag) {
         return device.with_tile_scratch<2>(TILE, CONTEXT, flag,
                                            [&]() -> Result<std::uint32_t> { return ++runs; });
       }},
      {"read_tile_special_in_context",
       [&](bool flag) {
         return device.read_tile_special_in_context(TILE, CONTEXT, 0x41230000, flag);
       }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    tile.clear_trace();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(false), std::unexpected(timeout_error("stopping tile context")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(tile.complete());
    EXPECT_EQ(tile.written(reg::DEBUG_INSTRUCTION), Words{});
    EXPECT_EQ(tile.written(reg::RUN_BREAK), (Words{0xa0, 0x80}));
    EXPECT_EQ(tile.written(reg::CONTEXT_RESUME), Words{0x20});
  }
  EXPECT_EQ(runs, 0U);
}

// Every entry point reaches the tile and the context that the caller named: only that tile's
// debug block is touched, every instruction runs in that context, the stop and the resume use
// that context's bit, and the values come from that context.
TEST_F(DeviceEntry, ContextAndTileArePassedThrough) {
  const struct {
    std::uint16_t tile;
    std::uint32_t context;
  } targets[] = {{0, 0}, {TILE, CONTEXT}, {64, 3}, {5119, 6}};
  for (const auto& [tile_number, context] : targets) {
    SCOPED_TRACE("tile " + std::to_string(tile_number) + ", context " + std::to_string(context));
    const std::uint32_t bit = 1U << context;
    // Every other context is stopped, so that one taken by mistake needs no stop.
    window.set_tile_register(tile_number, reg::CONTEXT_STATE, 0x3fff);
    window.set_tile_register(tile_number, reg::RUN_BREAK, OLD_RUN_BREAK);
    TrappedTile tile(window, tile_number);
    for (std::uint32_t c = 0; c < 7; ++c) {
      for (std::uint32_t m = 0; m < 16; ++m) {
        tile.set_m_register(c, m, (c << 24) | (m << 8) | 0x5a);
      }
      tile.set_program_counter(c, 0x00400000U | (c << 4));
      tile.set_special_register(c, 0x41230000, 0x00500000U | (c << 4));
    }
    const auto work = []() -> Result<std::uint32_t> { return 7; };
    const struct {
      const char* name;
      std::function<Result<std::uint32_t>()> call;
      Result<std::uint32_t> expected;
      bool stops;
    } entries[] = {
        {"execute_tile_instruction",
         [&]() -> Result<std::uint32_t> {
           if (auto done = device.execute_tile_instruction(tile_number, context, 0x43108070);
               !done) {
             return std::unexpected(done.error());
           }
           return window.tile_register(tile_number, reg::DEBUG_DATA);
         },
         (context << 24) | 0x15a, false},
        {"read_tile_m_register_in_context",
         [&] { return device.read_tile_m_register_in_context(tile_number, context, 2); },
         (context << 24) | 0x25a, false},
        {"tile_context_state", [&] { return device.tile_context_state(tile_number, context); }, 1,
         false},
        {"with_tile_context",
         [&] { return device.with_tile_context(tile_number, context, false, work); }, 7, true},
        {"with_tile_scratch<2>",
         [&] { return device.with_tile_scratch<2>(tile_number, context, false, work); }, 7, true},
        {"read_tile_special_in_context",
         [&] {
           return device.read_tile_special_in_context(tile_number, context, 0x41230000, false);
         },
         0x00500000U | (context << 4), true},
        {"read_tile_program_counter",
         [&] { return device.read_tile_program_counter(tile_number, context); },
         0x00400000U | (context << 4), true},
    };
    for (const auto& [name, call, expected, stops] : entries) {
      SCOPED_TRACE(name);
      tile.set_context_state(context, 1);
      tile.clear_trace();
      EXPECT_EQ(call(), expected);
      EXPECT_TRUE(tile.only_own_block_touched());
      for (const std::uint32_t written : tile.written(reg::DEBUG_CONTEXT)) {
        EXPECT_EQ(written, context);
      }
      EXPECT_EQ(tile.written(reg::RUN_BREAK),
                (stops ? Words{OLD_RUN_BREAK | bit, OLD_RUN_BREAK} : Words{}));
      EXPECT_EQ(tile.written(reg::CONTEXT_RESUME), stops ? Words{bit} : Words{});
      for (std::uint32_t m = 0; m < 16; ++m) {
        EXPECT_EQ(tile.m_register(context, m), (context << 24) | (m << 8) | 0x5a) << "M" << m;
      }
    }
  }
}

}  // namespace
