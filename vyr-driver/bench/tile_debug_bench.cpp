// Tile debug sequences on a mapped 512 KiB window file: the program-counter read against the
// same volatile accesses written by hand, and how far a 100 ms time-out overshoots its deadline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <vyr/driver/device.hpp>

#include "bench_window.hpp"

namespace {

namespace td = vyr::driver::tile_debug;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t TILE = 3;
constexpr std::uint32_t CONTEXT = 1;
constexpr std::uint16_t BUSY_TILE = 4;  // debug status busy for good, every context inactive

// Context 1 of TILE stopped, every instruction done at once, a program counter in M0's place;
// BUSY_TILE's debug status busy for good, every context inactive.
const vyr::bench::BenchWindow& window() {
  static const vyr::bench::BenchWindow file;
  static const bool prepared = [] {
    file.tile(TILE)[td::CONTEXT_STATE] = 2U << (2 * CONTEXT);
    file.tile(TILE)[td::DEBUG_DATA] = 0x00401234;
    file.tile(BUSY_TILE)[td::DEBUG_STATUS] = 0x8;
    return true;
  }();
  static_cast<void>(prepared);
  return file;
}

// The accesses of a program-counter read of a stopped context, by hand on the raw mapping:
// the two start reads, then four instructions each with its deadline taken on the clock.
template <bool TakeDeadlines>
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
      const auto deadline = Clock::now() + std::chrono::milliseconds(100);
      for (;;) {
        const std::uint32_t status = block[td::DEBUG_STATUS];
        if ((status & 0x8U) == 0) {
          return (status & 0x7U) == 0;
        }
        if (Clock::now() >= deadline) {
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
BENCHMARK(BM_ReadTileProgramCounter);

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
BENCHMARK(BM_ReadTileProgramCounterHandWritten);

// For scale: the volatile accesses alone, without the deadlines that the waits must take.
void BM_ReadTileProgramCounterHandWrittenNoClock(benchmark::State& state) {
  volatile std::uint32_t* block = window().tile(TILE);
  for (auto _ : state) {
    auto value = hand_written_program_counter<false>(block, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadTileProgramCounterHandWrittenNoClock);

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
