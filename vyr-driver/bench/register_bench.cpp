// Register access against a raw volatile load and store on the same mapped window.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vyr/driver/device.hpp>

namespace {

using vyr::driver::Device;

// A 512 KiB temp file opened as a Device, plus a raw mapping of the same file for the baseline.
class BenchWindow {
 public:
  BenchWindow() {
    std::string name = (std::filesystem::temp_directory_path() / "vyr-bench-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0 || ::ftruncate(fd, vyr::driver::REGISTER_WINDOW_SIZE) != 0) {
      std::abort();
    }
    path_ = name;
    raw_ = ::mmap(nullptr, vyr::driver::REGISTER_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
                  fd, 0);
    ::close(fd);
    if (raw_ == MAP_FAILED) {
      std::abort();
    }
  }
  BenchWindow(const BenchWindow&) = delete;
  BenchWindow& operator=(const BenchWindow&) = delete;
  ~BenchWindow() {
    ::munmap(raw_, vyr::driver::REGISTER_WINDOW_SIZE);
    std::filesystem::remove(path_);
  }

  [[nodiscard]] Device open() const {
    auto device = Device::open(path_);
    if (!device) {
      std::abort();
    }
    return std::move(device).value();
  }
  [[nodiscard]] volatile std::uint32_t* word(std::uint32_t offset) const {
    return static_cast<volatile std::uint32_t*>(raw_) + offset / 4;
  }

 private:
  std::filesystem::path path_;
  void* raw_ = nullptr;
};

constexpr std::uint32_t OFFSET = 0x30020;  // tile 0's debug status register

void BM_ReadConfig(benchmark::State& state) {
  const BenchWindow window;
  const Device device = window.open();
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
  const Device device = window.open();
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
