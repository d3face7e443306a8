// Tile debug sequences on a mapped 512 KiB window file: the program-counter read against the
// same volatile accesses written by hand, and how far a 100 ms time-out overshoots its deadline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <vyr/driver/detail/tile_debug_sequence.hpp>
#include <vyr/driver/device.hpp>

#include "bench_window.hpp"

namespace {

namespace td = vyr::driver::tile_debug;

// The best of the interleaved rounds (--benchmark_repetitions with
// --benchmark_enable_random_interleaving), beside the mean and median.
double best_round(const std::vector<double>& rounds) {
  return *std::min_element(rounds.begin(), rounds.end());
}
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t TILE = 3;
constexpr std::uint32_t CONTEXT = 1;
constexpr std::uint16_t BUSY_TILE = 4;  // debug status busy for good, every context inactive
constexpr std::uint16_t STOP_TILE = 5;  // context 1 running; see BM_StopAndRestore
constexpr std::uint32_t RUNNING_TO_STOPPED = 3U << (2 * CONTEXT);  // state 1 xor state 2

// Context 1 of TILE stopped, every instruction done at once, a program counter in M0's place;
// BUSY_TILE's debug status busy for good, every context inactive.
const vyr::bench::BenchWindow& window() {
  static const vyr::bench::BenchWindow file;
  static const bool prepared = [] {
    file.tile(TILE)[td::CONTEXT_STATE] = 2U << (2 * CONTEXT);
    file.tile(TILE)[td::DEBUG_DATA] = 0x00401234;
    file.tile(BUSY_TILE)[td::DEBUG_STATUS] = 0x8;
    file.tile(STOP_TILE)[td::CONTEXT_STATE] = 1U << (2 * CONTEXT);
    return true;
  }();
  static_cast<void>(prepared);
  return file;
}

// A clock whose now() costs a few nanoseconds: the time-stamp counter, one tick taken as one
// nanosecond. Both sides of the cheap-clock figures read it.
struct CounterClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CounterClock, duration>;
  static time_point now() noexcept {
    return time_point(duration(static_cast<std::int64_t>(__builtin_ia32_rdtsc())));
  }
};

// The accesses of a program-counter read of a stopped context, by hand on the raw mapping:
// the two start reads, then four instructions each with its deadline taken on the clock.
template <bool TakeDeadlines, class DeadlineClock = Clock>
[[gnu::noinline]] std::optional<std::uint32_t> hand_written_program_counter(
    volatile std::uint32_t* block, std::uint32_t context) {
  const std::uint32_t state = (block[td::CONTEXT_STATE] >> (2 * context)) & 3U;
  const std::uint32_t run_break = block[td::RUN_BREAK];
  benchmark::DoNotOptimize(run_break);
  if (state < 2) {
    return std::nullopt;  // only the already-stopped path is measured
  }
  const auto execute = [block, context](std::uint32_t word) {
    block[td::DEBUG_CONTROL] = 6;
    block[td::DEBUG_CONTEXT] = context;
    block[td::DEBUG_INSTRUCTION] = word;
    if constexpr (TakeDeadlines) {
      const auto deadline = DeadlineClock::now() + std::chrono::milliseconds(100);
      for (;;) {
        const std::uint32_t status = block[td::DEBUG_STATUS];
        if ((status & 0x8U) == 0) {
          return (status & 0x7U) == 0;
        }
        if (DeadlineClock::now() >= deadline) {
          return false;
        }
      }
    } else {
      std::uint32_t status = 0;
      do {
        status = block[td::DEBUG_STATUS];
      } while ((status & 0x8U) != 0);
      return (status & 0x7U) == 0;
    }
  };
  if (!execute(0x43008070)) {
    return std::nullopt;
  }
  const std::uint32_t saved = block[td::DEBUG_DATA];
  if (!execute(0x41000000) || !execute(0x43008070)) {
    return std::nullopt;
  }
  const std::uint32_t value = block[td::DEBUG_DATA];
  block[td::DEBUG_DATA] = saved;
  if (!execute(0x41000070)) {
    return std::nullopt;
  }
  return value;
}

void BM_ReadTileProgramCounter(benchmark::State& state) {
  const auto& device = window().device();
  for (auto _ : state) {
    auto value = device.read_tile_program_counter(TILE, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (device.read_tile_program_counter(TILE, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_ReadTileProgramCounter)->ComputeStatistics("best", best_round);

// Baseline: the same volatile accesses and the same four deadline clock reads.
void BM_ReadTileProgramCounterHandWritten(benchmark::State& state) {
  volatile std::uint32_t* block = window().tile(TILE);
  for (auto _ : state) {
    auto value = hand_written_program_counter<true>(block, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (hand_written_program_counter<true>(block, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_ReadTileProgramCounterHandWritten)->ComputeStatistics("best", best_round);

// The library's sequence on the same window with the cheap clock, out of line like the
// device's own entry point.
[[gnu::noinline]] vyr::driver::Result<std::uint32_t> program_counter_on_counter_clock(
    std::uint8_t* window, std::uint16_t tile, std::uint32_t context) {
  return vyr::driver::detail::TileDebugSequence<vyr::driver::detail::WindowRegisters, CounterClock>(
             vyr::driver::detail::WindowRegisters(window), CounterClock(), tile, context)
      .read_program_counter();
}

void BM_ReadTileProgramCounterCheapClock(benchmark::State& state) {
  std::uint8_t* mapping = window().mapping();
  for (auto _ : state) {
    auto value = program_counter_on_counter_clock(mapping, TILE, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (program_counter_on_counter_clock(mapping, TILE, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_ReadTileProgramCounterCheapClock)->ComputeStatistics("best", best_round);

void BM_ReadTileProgramCounterHandWrittenCheapClock(benchmark::State& state) {
  volatile std::uint32_t* block = window().tile(TILE);
  for (auto _ : state) {
    auto value = hand_written_program_counter<true, CounterClock>(block, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (hand_written_program_counter<true, CounterClock>(block, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_ReadTileProgramCounterHandWrittenCheapClock)->ComputeStatistics("best", best_round);

// For scale: the volatile accesses alone, without the deadlines that the waits must take.
void BM_ReadTileProgramCounterHandWrittenNoClock(benchmark::State& state) {
  volatile std::uint32_t* block = window().tile(TILE);
  for (auto _ : state) {
    auto value = hand_written_program_counter<false>(block, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadTileProgramCounterHandWrittenNoClock)->ComputeStatistics("best", best_round);

// A stop and its restore. A mapped file cannot stop a context by itself, so the context state
// register reads alternately as running and as stopped: every call reads running first, then
// stopped at the first poll of the wait. The library side runs the device's own accessors
// through that toggle; the hand-written side makes the same accesses, toggle included.

// The window's own register access with the toggle on the context state register.
class AlternatingStateRegisters {
 public:
  class Block {
   public:
    Block(vyr::driver::detail::WindowRegisters::Block block, std::uint32_t& toggle) noexcept
        : block_(block), toggle_(&toggle) {}
    [[nodiscard]] std::uint32_t read(std::uint32_t index) const noexcept {
      std::uint32_t value = block_.read(index);
      if (index == td::CONTEXT_STATE) {
        value ^= *toggle_;
        *toggle_ ^= RUNNING_TO_STOPPED;
      }
      return value;
    }
    void write(std::uint32_t index, std::uint32_t value) const noexcept {
      block_.write(index, value);
    }

   private:
    vyr::driver::detail::WindowRegisters::Block block_;
    std::uint32_t* toggle_;
  };

  explicit AlternatingStateRegisters(std::uint8_t* window) noexcept : registers_(window) {}
  [[nodiscard]] vyr::driver::Result<Block> block(std::uint16_t tile, std::uint32_t first) {
    auto block = registers_.block(tile, first);
    if (!block) return std::unexpected(std::move(block).error());
    return Block(*block, toggle_);
  }

 private:
  vyr::driver::detail::WindowRegisters registers_;
  std::uint32_t toggle_ = 0;
};

using AlternatingSequence =
    vyr::driver::detail::TileDebugSequence<AlternatingStateRegisters&, Clock>;

// Out of line, like the hand-written baseline.
[[gnu::noinline]] vyr::driver::Result<std::uint32_t> stop_and_restore_on_window(
    AlternatingSequence& sequence) {
  return sequence.with_context_stopped(false,
                                       []() -> vyr::driver::Result<std::uint32_t> { return 7U; });
}

void BM_StopAndRestore(benchmark::State& state) {
  AlternatingStateRegisters registers(window().mapping());
  AlternatingSequence sequence(registers, Clock(), STOP_TILE, CONTEXT);
  for (auto _ : state) {
    auto result = stop_and_restore_on_window(sequence);
    benchmark::DoNotOptimize(result);
  }
  if (stop_and_restore_on_window(sequence) != 7U) {
    state.SkipWithError("the stop failed");
  }
}
BENCHMARK(BM_StopAndRestore)->ComputeStatistics("best", best_round);

// Baseline: the start reads, the stop request, the deadline and one poll, the work, then the
// run break write-back and the resume, by hand on the raw mapping.
[[gnu::noinline]] std::optional<std::uint32_t> hand_written_stop_and_restore(
    volatile std::uint32_t* block, std::uint32_t context, std::uint32_t& toggle) {
  const auto context_state = [block, context, &toggle] {
    const std::uint32_t states = block[td::CONTEXT_STATE] ^ toggle;
    toggle ^= RUNNING_TO_STOPPED;
    return (states >> (2 * context)) & 3U;
  };
  const std::uint32_t bit = 1U << context;
  const std::uint32_t initial = context_state();
  const std::uint32_t run_break = block[td::RUN_BREAK];
  if (initial >= 2) {
    return 7U;
  }
  block[td::RUN_BREAK] = run_break | bit;
  const auto deadline = Clock::now() + std::chrono::milliseconds(100);
  bool stopped = false;
  for (;;) {
    if (context_state() >= 2) {
      stopped = true;
      break;
    }
    if (Clock::now() >= deadline) {
      break;
    }
  }
  block[td::RUN_BREAK] = run_break;
  if ((run_break & bit) == 0) {
    block[td::CONTEXT_RESUME] = bit;
  }
  return stopped ? std::optional<std::uint32_t>(7U) : std::nullopt;
}

void BM_StopAndRestoreHandWritten(benchmark::State& state) {
  volatile std::uint32_t* block = window().tile(STOP_TILE);
  std::uint32_t toggle = 0;
  for (auto _ : state) {
    auto value = hand_written_stop_and_restore(block, CONTEXT, toggle);
    benchmark::DoNotOptimize(value);
  }
  if (hand_written_stop_and_restore(block, CONTEXT, toggle) != 7U) {
    state.SkipWithError("the stop failed");
  }
}
BENCHMARK(BM_StopAndRestoreHandWritten)->ComputeStatistics("best", best_round);

// Overshoot past the 100 ms deadline, in microseconds: the whole call less 100 ms, so the
// figure also holds the writes before the deadline and the return after it.
void report_overshoot(benchmark::State& state, std::vector<double>& overshoot_us) {
  std::sort(overshoot_us.begin(), overshoot_us.end());
  const auto at = [&](double quantile) {
    const auto last = static_cast<double>(overshoot_us.size() - 1);
    return overshoot_us[static_cast<std::size_t>(quantile * last + 0.5)];
  };
  state.counters["min_us"] = overshoot_us.front();
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = overshoot_us.back();
}

void BM_InstructionTimeoutOvershoot(benchmark::State& state) {
  const auto& device = window().device();
  std::vector<double> overshoot_us;
  overshoot_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = device.execute_tile_instruction(BUSY_TILE, 0, 0x41000000);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(result);
    if (result) {
      state.SkipWithError("the instruction did not time out");
      return;
    }
    overshoot_us.push_back(
        std::chrono::duration<double, std::micro>(end - start - td::INSTRUCTION_TIMEOUT).count());
  }
  report_overshoot(state, overshoot_us);
}
BENCHMARK(BM_InstructionTimeoutOvershoot)
    ->Iterations(200)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

void BM_ContextStopTimeoutOvershoot(benchmark::State& state) {
  const auto& device = window().device();
  std::vector<double> overshoot_us;
  overshoot_us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = device.with_tile_context(BUSY_TILE, 0, false,
                                           []() -> vyr::driver::Result<int> { return 0; });
    const auto end = Clock::now();
    benchmark::DoNotOptimize(result);
    if (result) {
      state.SkipWithError("the stop did not time out");
      return;
    }
    overshoot_us.push_back(
        std::chrono::duration<double, std::micro>(end - start - td::CONTEXT_STOP_TIMEOUT).count());
  }
  report_overshoot(state, overshoot_us);
}
BENCHMARK(BM_ContextStopTimeoutOvershoot)
    ->Iterations(100)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
