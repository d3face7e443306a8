// Register access against a raw volatile load and store on the same mapped window.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vyr/driver/device.hpp>

#include "bench_window.hpp"

namespace {

using vyr::driver::Device;

using vyr::bench::BenchWindow;

constexpr std::uint32_t OFFSET = 0x30020;  // tile 0's debug status register

void BM_ReadConfig(benchmark::State& state) {
  const BenchWindow window;
  const Device& device = window.device();
  std::uint32_t offset = OFFSET;
  for (auto _ : state) {
    benchmark::DoNotOptimize(offset);
    // Consumed as a caller would: the word, or a fallback when refused.
    std::uint32_t value = device.read_config(offset).value_or(0);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadConfig);

void BM_RawVolatileLoad(benchmark::State& state) {
  const BenchWindow window;
  volatile std::uint32_t* base = window.word(0);
  std::uint32_t offset = OFFSET;
  for (auto _ : state) {
    benchmark::DoNotOptimize(offset);
    std::uint32_t value = base[offset / 4];
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RawVolatileLoad);

void BM_WriteConfig(benchmark::State& state) {
  const BenchWindow window;
  const Device& device = window.device();
  std::uint32_t offset = OFFSET;
  std::uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(offset);
    // Checked as a caller would.
    if (!device.write_config(offset, ++value)) {
      state.SkipWithError("write refused");
      break;
    }
  }
}
BENCHMARK(BM_WriteConfig);

void BM_RawVolatileStore(benchmark::State& state) {
  const BenchWindow window;
  volatile std::uint32_t* base = window.word(0);
  std::uint32_t offset = OFFSET;
  std::uint32_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(offset);
    base[offset / 4] = ++value;
  }
}
BENCHMARK(BM_RawVolatileStore);

}  // namespace
