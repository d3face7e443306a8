// Host staging against hand-written baselines in the same run: output capture against memcpy
// loops over the same precomputed ranges (into the image as it is allocated, and into a
// page-aligned buffer, the copy's best case) and against the library's streaming copy alone;
// buffer creation against a raw mapping and fill; and the storage reuse check against a bare
// pairwise loop.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>
#include <vyr/driver/host_call.hpp>

#include "block_copy.hpp"
#include "host_staging.hpp"
#include "saturating.hpp"

namespace {

using vyr::driver::HostBuffer;
using vyr::driver::HostDataImage;
using vyr::driver::HostPageRange;
using vyr::driver::PageTable;
using vyr::package::HostCall;
using vyr::package::HostSlice;

HostBuffer create_buffer(std::uint64_t size) {
  auto buffer = HostBuffer::create(size);
  if (!buffer) {
    std::abort();
  }
  return std::move(*buffer);
}

// A staging buffer of `pages` pages of `page_size` bytes, each cut into slices of `slice_size`
// bytes, laid out in the image in page order. The image is a plain vector, wherever the
// allocator puts it (for large sizes 16 bytes into a page); the staging buffer is page-aligned.
struct Staging {
  Staging(std::uint64_t pages_count, std::uint64_t page_size, std::uint64_t slice_size)
      : storage(create_buffer(pages_count * page_size)) {
    for (std::uint8_t& byte : storage.bytes_mut()) {
      byte = static_cast<std::uint8_t>(&byte - storage.bytes_mut().data());
    }
    for (std::uint32_t page = 0; page < pages_count; ++page) {
      pages.emplace(page, HostPageRange{page * page_size, page_size});
      for (std::uint64_t offset = 0; offset + slice_size <= page_size; offset += slice_size) {
        slices.push_back(HostSlice{.page = page,
                                   .page_offset = offset,
                                   .file_offset = page * page_size + offset,
                                   .size = slice_size});
      }
    }
    image.bytes.resize(vyr::driver::host_data_size(slices));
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

// The same copies as a capture of all slices would do, resolved once beforehand, into
// `destination` (the image, or a buffer of its size).
std::vector<Copy> precomputed_copies(const Staging& staging, std::uint8_t* destination) {
  std::vector<Copy> copies;
  for (const HostSlice& slice : staging.slices) {
    const auto range = vyr::driver::host_slice_range(staging.pages, slice);
    if (!range) {
      std::abort();
    }
    copies.push_back(Copy{staging.storage.bytes().data() + range->start,
                          destination + slice.file_offset, slice.size});
  }
  return copies;
}

void report(benchmark::State& state, const Staging& staging, const std::uint8_t* destination) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * staging.bytes_per_capture()));
  state.counters["per_slice"] = benchmark::Counter(
      static_cast<double>(staging.slices.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Where the destination starts within its page: 0 for the page-aligned baseline.
  state.counters["dst_page_offset"] =
      static_cast<double>(std::bit_cast<std::uintptr_t>(destination) % 4096);
}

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
  report(state, staging, staging.image.bytes.data());
}

template <auto copy_bytes>
void copy_loop(benchmark::State& state, const Staging& staging, std::uint8_t* destination) {
  const std::vector<Copy> copies = precomputed_copies(staging, destination);
  for (auto _ : state) {
    for (const Copy& copy : copies) {
      copy_bytes(copy.destination, copy.source, copy.size);
    }
    benchmark::DoNotOptimize(destination);
    benchmark::ClobberMemory();
  }
  report(state, staging, destination);
}

void plain_memcpy(std::uint8_t* destination, const std::uint8_t* source, std::size_t size) {
  std::memcpy(destination, source, size);
}

// Few large slices, one a page: range(0) KiB each, range(1) of them. One slice copied again and
// again stays in the caches up to some MiB; 64 MiB or more per capture does not. The sizes sweep
// the streaming threshold both ways; 4 x 16 MiB and 256 MiB are the two large cases.
void large_slices(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t kib : {256, 1024, 4096, 8192, 16384, 65536, 262144}) {
    benchmark->Args({kib, 1});
  }
  for (const std::int64_t kib : {1024, 4096, 8192, 16384}) {
    benchmark->Args({kib, (64 << 10) / kib});
  }
  benchmark->Unit(benchmark::kMillisecond);
}

Staging large_staging(const benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 10U;
  return Staging(static_cast<std::uint64_t>(state.range(1)), size, size);
}

void BM_CaptureLargeSlices(benchmark::State& state) {
  Staging staging = large_staging(state);
  capture(state, staging);
}
BENCHMARK(BM_CaptureLargeSlices)->Apply(large_slices);

// memcpy into the image with its real alignment.
void BM_MemcpyLargeSlices(benchmark::State& state) {
  Staging staging = large_staging(state);
  copy_loop<plain_memcpy>(state, staging, staging.image.bytes.data());
}
BENCHMARK(BM_MemcpyLargeSlices)->Apply(large_slices);

// memcpy into a page-aligned buffer: source and destination share their alignment.
void BM_MemcpyMatchedLargeSlices(benchmark::State& state) {
  Staging staging = large_staging(state);
  HostBuffer aligned = create_buffer(staging.image.bytes.size());
  copy_loop<plain_memcpy>(state, staging, aligned.bytes_mut().data());
}
BENCHMARK(BM_MemcpyMatchedLargeSlices)->Apply(large_slices);

// The library's streaming copy at every size, into the image with its real alignment.
void BM_StreamingCopyLargeSlices(benchmark::State& state) {
  Staging staging = large_staging(state);
  copy_loop<vyr::driver::streaming_copy>(state, staging, staging.image.bytes.data());
}
BENCHMARK(BM_StreamingCopyLargeSlices)->Apply(large_slices);

// Many small slices: 16 pages of 64 KiB in slices of range(0) bytes, 1 MiB per capture.
constexpr std::uint64_t SMALL_PAGE = 64 << 10;

void BM_CaptureSmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, static_cast<std::uint64_t>(state.range(0)));
  capture(state, staging);
}
BENCHMARK(BM_CaptureSmallSlices)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_MemcpySmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, static_cast<std::uint64_t>(state.range(0)));
  copy_loop<plain_memcpy>(state, staging, staging.image.bytes.data());
}
BENCHMARK(BM_MemcpySmallSlices)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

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
    const HostSlice slice{.page = static_cast<std::uint32_t>(i % 4),
                          .page_offset = (i / 4) * 16,
                          .file_offset = i * 16,
                          .size = 16};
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

// The bare rule over one prepared list of the records that the check walks (page, start,
// saturated end): every slice against every earlier one.
void BM_PairwiseLoop(benchmark::State& state) {
  struct Walked {
    std::uint32_t page;
    std::uint64_t start;
    std::uint64_t end;
  };
  const HostCall call = apart_call(static_cast<std::size_t>(state.range(0)));
  std::vector<Walked> all;
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const HostSlice& slice : *list) {
      all.push_back(Walked{slice.page, slice.page_offset,
                           vyr::driver::saturating_add(slice.page_offset, slice.size)});
    }
  }
  for (auto _ : state) {
    bool overlaps = false;
    for (std::size_t i = 0; i < all.size() && !overlaps; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (all[i].page == all[j].page && all[i].start < all[j].end && all[j].start < all[i].end) {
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
