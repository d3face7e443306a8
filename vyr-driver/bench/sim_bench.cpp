// The tile debug sequences on the simulated device: a program-counter read of a stopped context,
// and the real time that a 100 ms time-out of simulated time takes, each beside the same model
// accesses written by hand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vyr/sim.hpp>

namespace {

namespace td = vyr::driver::tile_debug;
using vyr::sim::Model;
using Block = vyr::sim::detail::ModelRegisters::Block;

constexpr std::uint16_t TILE = 3;
constexpr std::uint32_t CONTEXT = 1;
constexpr std::uint16_t BUSY_TILE = 4;   // every instruction stays busy
constexpr std::uint16_t STUCK_TILE = 5;  // context 1 running and never stops

// Context 1 of TILE stopped with a program counter, every instruction done at once.
Model& model() {
  static Model prepared = [] {
    Model m;
    const bool ok = m.set_instruction_latency(std::chrono::nanoseconds(0)) &&
                    m.set_context_state(TILE, CONTEXT, 2) &&
                    m.set_program_counter(TILE, CONTEXT, 0x00401234) && m.stay_busy(BUSY_TILE) &&
                    m.set_context_state(STUCK_TILE, CONTEXT, 1) &&
                    m.never_stop(STUCK_TILE, CONTEXT);
    if (!ok) throw std::logic_error("model set-up failed");
    return m;
  }();
  return prepared;
}

Block block_of(std::uint16_t tile) {
  return vyr::sim::detail::ModelRegisters(model()).block(tile, 0).value();
}

// The accesses of a program-counter read of a stopped context, by hand on the model's block:
// the two start reads, then four instructions, each with its deadline on the model's clock.
[[gnu::noinline]] std::optional<std::uint32_t> hand_written_program_counter(const Block block,
                                                                            std::uint32_t context) {
  const std::uint32_t state = (block.read(td::CONTEXT_STATE) >> (2 * context)) & 3U;
  const std::uint32_t run_break = block.read(td::RUN_BREAK);
  benchmark::DoNotOptimize(run_break);
  if (state < 2) return std::nullopt;  // only the already-stopped path is measured
  const vyr::sim::detail::ModelClock clock(model());
  const auto execute = [&](std::uint32_t word) {
    block.write(td::DEBUG_CONTROL, 6);
    block.write(td::DEBUG_CONTEXT, context);
    block.write(td::DEBUG_INSTRUCTION, word);
    const auto deadline = clock.now() + std::chrono::milliseconds(100);
    for (;;) {
      const std::uint32_t status = block.read(td::DEBUG_STATUS);
      if ((status & 0x8U) == 0) return (status & 0x7U) == 0;
      if (clock.now() >= deadline) return false;
    }
  };
  if (!execute(0x43008070)) return std::nullopt;
  const std::uint32_t saved = block.read(td::DEBUG_DATA);
  if (!execute(0x41000000) || !execute(0x43008070)) return std::nullopt;
  const std::uint32_t value = block.read(td::DEBUG_DATA);
  block.write(td::DEBUG_DATA, saved);
  if (!execute(0x41000070)) return std::nullopt;
  return value;
}

void BM_SimReadTileProgramCounter(benchmark::State& state) {
  const vyr::sim::Device device(model());
  for (auto _ : state) {
    auto value = device.read_tile_program_counter(TILE, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (device.read_tile_program_counter(TILE, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_SimReadTileProgramCounter);

// Baseline: the same model accesses and deadlines, by hand.
void BM_SimReadTileProgramCounterHandWritten(benchmark::State& state) {
  const Block block = block_of(TILE);
  for (auto _ : state) {
    auto value = hand_written_program_counter(block, CONTEXT);
    benchmark::DoNotOptimize(value);
  }
  if (hand_written_program_counter(block, CONTEXT) != 0x00401234U) {
    state.SkipWithError("wrong program counter");
  }
}
BENCHMARK(BM_SimReadTileProgramCounterHandWritten);

// A debug instruction that stays busy: 100 ms of simulated time, in real milliseconds.
void BM_SimInstructionTimeout(benchmark::State& state) {
  const vyr::sim::Device device(model());
  for (auto _ : state) {
    auto result = device.execute_tile_instruction(BUSY_TILE, 0, 0x41000000);
    benchmark::DoNotOptimize(result);
    if (result) {
      state.SkipWithError("the instruction did not time out");
      return;
    }
  }
}
BENCHMARK(BM_SimInstructionTimeout)->Unit(benchmark::kMillisecond);

// Baseline: the three writes and the status poll to the deadline, by hand.
void BM_SimInstructionTimeoutHandWritten(benchmark::State& state) {
  const Block block = block_of(BUSY_TILE);
  const vyr::sim::detail::ModelClock clock(model());
  for (auto _ : state) {
    block.write(td::DEBUG_CONTROL, 6);
    block.write(td::DEBUG_CONTEXT, 0);
    block.write(td::DEBUG_INSTRUCTION, 0x41000000);
    const auto deadline = clock.now() + std::chrono::milliseconds(100);
    std::uint32_t status = 0;
    do {
      status = block.read(td::DEBUG_STATUS);
    } while ((status & 0x8U) != 0 && !(clock.now() >= deadline));
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SimInstructionTimeoutHandWritten)->Unit(benchmark::kMillisecond);

// A context that never stops: 100 ms of simulated time polling its state, then the restore.
void BM_SimContextStopTimeout(benchmark::State& state) {
  const vyr::sim::Device device(model());
  for (auto _ : state) {
    auto result = device.with_tile_context(STUCK_TILE, CONTEXT, false,
                                           []() -> vyr::driver::Result<int> { return 0; });
    benchmark::DoNotOptimize(result);
    if (result) {
      state.SkipWithError("the stop did not time out");
      return;
    }
  }
}
BENCHMARK(BM_SimContextStopTimeout)->Unit(benchmark::kMillisecond);

// Baseline: the start reads, the stop request, the state poll to the deadline, then the run break
// write-back and the resume, by hand.
void BM_SimContextStopTimeoutHandWritten(benchmark::State& state) {
  const Block block = block_of(STUCK_TILE);
  const vyr::sim::detail::ModelClock clock(model());
  constexpr std::uint32_t bit = 1U << CONTEXT;
  for (auto _ : state) {
    const std::uint32_t initial = (block.read(td::CONTEXT_STATE) >> (2 * CONTEXT)) & 3U;
    const std::uint32_t run_break = block.read(td::RUN_BREAK);
    benchmark::DoNotOptimize(initial);
    block.write(td::RUN_BREAK, run_break | bit);
    const auto deadline = clock.now() + std::chrono::milliseconds(100);
    std::uint32_t current = 0;
    do {
      current = (block.read(td::CONTEXT_STATE) >> (2 * CONTEXT)) & 3U;
    } while (current < 2 && !(clock.now() >= deadline));
    block.write(td::RUN_BREAK, run_break);
    if ((run_break & bit) == 0) block.write(td::CONTEXT_RESUME, bit);
    benchmark::DoNotOptimize(current);
  }
}
BENCHMARK(BM_SimContextStopTimeoutHandWritten)->Unit(benchmark::kMillisecond);

}  // namespace
