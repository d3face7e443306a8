// Host staging against hand-written baselines in the same run: output capture against a plain
// memcpy loop over the same precomputed ranges, buffer creation against a raw mapping and fill,
// and the storage reuse check against a bare pairwise loop.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>
#include <vyr/driver/host_call.hpp>

#include "host_staging.hpp"

namespace {

using vyr::driver::HostBuffer;
using vyr::driver::HostDataImage;
using vyr::driver::HostPageRange;
using vyr::driver::PageTable;
using vyr::package::HostCall;
using vyr::package::HostSlice;

// A staging buffer of `pages` pages of `page_size` bytes, each cut into slices of `slice_size`
// bytes, laid out in the image in page order.
struct Staging {
  Staging(std::uint64_t pages_count, std::uint64_t page_size, std::uint64_t slice_size)
      : storage(create(pages_count * page_size)) {
    for (std::uint8_t& byte : storage.bytes_mut()) {
      byte = static_cast<std::uint8_t>(&byte - storage.bytes_mut().data());
    }
    for (std::uint32_t page = 0; page < pages_count; ++page) {
      pages.emplace(page, HostPageRange{page * page_size, page_size});
      for (std::uint64_t offset = 0; offset + slice_size <= page_size; offset += slice_size) {
        slices.push_back(HostSlice{page, offset, page * page_size + offset, slice_size});
      }
    }
    image.bytes.resize(vyr::driver::host_data_size(slices));
  }

  static HostBuffer create(std::uint64_t size) {
    auto buffer = HostBuffer::create(size);
    if (!buffer) {
      std::abort();
    }
    return std::move(*buffer);
  }

  [[nodiscard]] std::uint64_t bytes_per_capture() const {
    return slices.size() * slices.front().size;
  }

  HostBuffer storage;
  PageTable pages;
  std::vector<HostSlice> slices;
  HostDataImage image;
};

struct Copy {
  const std::uint8_t* source;
  std::uint8_t* destination;
  std::size_t size;
};

// The same copies as a capture of all slices would do, resolved once beforehand.
std::vector<Copy> precomputed_copies(Staging& staging) {
  std::vector<Copy> copies;
  for (const HostSlice& slice : staging.slices) {
    const auto range = vyr::driver::host_slice_range(staging.pages, slice);
    if (!range) {
      std::abort();
    }
    copies.push_back(Copy{staging.storage.bytes().data() + range->start,
                          staging.image.bytes.data() + slice.file_offset, slice.size});
  }
  return copies;
}

void report(benchmark::State& state, const Staging& staging) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * staging.bytes_per_capture()));
  state.counters["per_slice"] = benchmark::Counter(
      static_cast<double>(staging.slices.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Few large slices: 4 pages of 16 MiB, one slice each: 64 MiB read and 64 MiB written per
// capture, well beyond the caches.
constexpr std::uint64_t LARGE_PAGE = 16 << 20;
// Many small slices: 16 pages of 64 KiB in 64-byte slices, 16384 slices, 1 MiB per capture.
constexpr std::uint64_t SMALL_PAGE = 64 << 10;
constexpr std::uint64_t SMALL_SLICE = 64;

void capture(benchmark::State& state, Staging& staging) {
  for (auto _ : state) {
    staging.image.capture_count = 0;
    if (!vyr::driver::capture_output(staging.storage, staging.pages, staging.slices,
                                     staging.image)) {
      state.SkipWithError("capture failed");
      break;
    }
    benchmark::DoNotOptimize(staging.image.bytes.data());
    benchmark::ClobberMemory();
  }
  report(state, staging);
}

void memcpy_loop(benchmark::State& state, Staging& staging) {
  const std::vector<Copy> copies = precomputed_copies(staging);
  for (auto _ : state) {
    for (const Copy& copy : copies) {
      std::memcpy(copy.destination, copy.source, copy.size);
    }
    benchmark::DoNotOptimize(staging.image.bytes.data());
    benchmark::ClobberMemory();
  }
  report(state, staging);
}

void BM_CaptureLargeSlices(benchmark::State& state) {
  Staging staging(4, LARGE_PAGE, LARGE_PAGE);
  capture(state, staging);
}
BENCHMARK(BM_CaptureLargeSlices)->Unit(benchmark::kMillisecond);

void BM_MemcpyLargeSlices(benchmark::State& state) {
  Staging staging(4, LARGE_PAGE, LARGE_PAGE);
  memcpy_loop(state, staging);
}
BENCHMARK(BM_MemcpyLargeSlices)->Unit(benchmark::kMillisecond);

void BM_CaptureSmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, SMALL_SLICE);
  capture(state, staging);
}
BENCHMARK(BM_CaptureSmallSlices)->Unit(benchmark::kMicrosecond);

void BM_MemcpySmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, SMALL_SLICE);
  memcpy_loop(state, staging);
}
BENCHMARK(BM_MemcpySmallSlices)->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t BUFFER_SIZE = 256 << 20;

void BM_HostBufferCreate256MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto buffer = HostBuffer::create(BUFFER_SIZE);
    if (!buffer) {
      state.SkipWithError("create failed");
      break;
    }
    benchmark::DoNotOptimize(buffer->bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER_SIZE));
}
BENCHMARK(BM_HostBufferCreate256MiB)->Unit(benchmark::kMillisecond);

void BM_RawMapAndFill256MiB(benchmark::State& state) {
  for (auto _ : state) {
    void* mapping = mmap(nullptr, BUFFER_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::memset(mapping, 0, BUFFER_SIZE);
    benchmark::DoNotOptimize(mapping);
    munmap(mapping, BUFFER_SIZE);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER_SIZE));
}
BENCHMARK(BM_RawMapAndFill256MiB)->Unit(benchmark::kMillisecond);

// A call of `count` slices, half inputs and half outputs, over 4 pages, none overlapping: the
// check walks every pair.
HostCall apart_call(std::size_t count) {
  HostCall call{"bench", 0, 0, {}, {}, 1, {}, {}};
  for (std::size_t i = 0; i < count; ++i) {
    const HostSlice slice{static_cast<std::uint32_t>(i % 4), (i / 4) * 16, i * 16, 16};
    (i < count / 2 ? call.inputs : call.outputs).push_back(slice);
  }
  return call;
}

void BM_HostCallReusesStorage(benchmark::State& state) {
  const HostCall call = apart_call(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vyr::driver::host_call_reuses_storage(call));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HostCallReusesStorage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The bare rule over one prepared list: every slice against every earlier one.
void BM_PairwiseLoop(benchmark::State& state) {
  const HostCall call = apart_call(static_cast<std::size_t>(state.range(0)));
  std::vector<HostSlice> all = call.inputs;
  all.insert(all.end(), call.outputs.begin(), call.outputs.end());
  for (auto _ : state) {
    bool overlaps = false;
    for (std::size_t i = 0; i < all.size() && !overlaps; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (all[i].page == all[j].page && all[i].page_offset < all[j].page_offset + all[j].size &&
            all[j].page_offset < all[i].page_offset + all[i].size) {
          overlaps = true;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(overlaps);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PairwiseLoop)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
