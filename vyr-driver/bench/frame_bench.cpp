// frame_tile on a 16 MiB image against the least any framer must do: one zeroed allocation of
// the frames and one copy of every payload into it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <vyr/driver/frame.hpp>

namespace {

constexpr std::size_t IMAGE_SIZE = std::size_t{16} << 20U;

std::vector<std::uint8_t> bench_image() {
  std::vector<std::uint8_t> image(IMAGE_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  }
  return image;
}

void BM_FrameTile(benchmark::State& state) {
  const std::vector<std::uint8_t> image = bench_image();
  for (auto _ : state) {
    auto output = vyr::driver::frame_tile(0x1234, image);
    benchmark::DoNotOptimize(output->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_FrameTile)->Unit(benchmark::kMicrosecond);

// Baseline: the same single zeroed allocation and the same payload copies, no headers or
// trailers.
void BM_FrameTileBaseline(benchmark::State& state) {
  const std::vector<std::uint8_t> image = bench_image();
  const std::size_t frames =
      (image.size() + vyr::driver::FRAME_PAYLOAD_SIZE - 1) / vyr::driver::FRAME_PAYLOAD_SIZE;
  for (auto _ : state) {
    std::vector<std::uint8_t> output(frames * vyr::driver::FRAME_SIZE);
    for (std::size_t frame = 0; frame < frames; ++frame) {
      const std::size_t source = frame * vyr::driver::FRAME_PAYLOAD_SIZE;
      std::memcpy(output.data() + frame * vyr::driver::FRAME_SIZE + vyr::driver::FRAME_HEADER_SIZE,
                  image.data() + source,
                  std::min(vyr::driver::FRAME_PAYLOAD_SIZE, image.size() - source));
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * IMAGE_SIZE));
}
BENCHMARK(BM_FrameTileBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
