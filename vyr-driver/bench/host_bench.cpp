// Host staging against hand-written baselines in the same run: output capture against memcpy
// loops over the same precomputed ranges, for many small slices and over a sweep of slice sizes
// from 64 bytes to 256 MiB, warm and cold, into an image 0, 16 or 64 bytes into its page (memcpy
// into the same destination, memcpy between page-aligned buffers, the copy's best case, and two
// plain streaming copies written here); buffer creation against a raw mapping and fill; and the
// storage reuse check against a bare pairwise loop.
//
// Ratios come from one run, best of interleaved rounds, for example
//   vyr_bench --benchmark_filter='Sweep.*/size:16777216/' --benchmark_repetitions=5
//             --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1
// and the "_best" rows.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>
#include <vyr/driver/host_call.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// With --benchmark_repetitions, the best time of the rounds ("_best") beside the mean and
// median: random interleaving (--benchmark_enable_random_interleaving=true) runs the rounds of
// capture and baseline in turn, so that each meets the same load on the machine.
double best_of(const std::vector<double>& rounds) { return *std::ranges::min_element(rounds); }

// Many small slices: 16 pages of 64 KiB in slices of range(0) bytes, 1 MiB per capture.
constexpr std::uint64_t SMALL_PAGE = 64 << 10;

void BM_CaptureSmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, static_cast<std::uint64_t>(state.range(0)));
  capture(state, staging);
}
BENCHMARK(BM_CaptureSmallSlices)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("best", best_of);

void BM_MemcpySmallSlices(benchmark::State& state) {
  Staging staging(16, SMALL_PAGE, static_cast<std::uint64_t>(state.range(0)));
  copy_loop<plain_memcpy>(state, staging, staging.image.bytes.data());
}
BENCHMARK(BM_MemcpySmallSlices)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("best", best_of);

// The size sweep: slices of range(0) bytes; range(1) 0 for warm, where one capture moves at most
// WARM_BYTES (or one slice) and so stays in the caches from one capture to the next, 1 for cold,
// where it moves COLD_BYTES (or one slice), far more than a last-level cache holds; range(2)
// where the first slice's destination lies in its page. The staging buffer is page-aligned and
// every slice starts a page of 64 KiB, or is one.
constexpr std::uint64_t WARM_BYTES = 128 << 10;
constexpr std::uint64_t COLD_BYTES = 64 << 20;
constexpr std::uint64_t SWEEP_PAGE = 64 << 10;

void sweep(benchmark::internal::Benchmark* benchmark, bool every_offset) {
  for (const std::int64_t size : {64LL, 1LL << 10, 16LL << 10, 256LL << 10, 1LL << 20, 4LL << 20,
                                  8LL << 20, 16LL << 20, 64LL << 20, 256LL << 20}) {
    for (const std::int64_t cold : {0, 1}) {
      for (const std::int64_t offset : {0, 16, 64}) {
        if (offset == 0 || every_offset) {
          benchmark->Args({size, cold, offset});
        }
      }
    }
  }
  benchmark->ArgNames({"size", "cold", "dst_offset"})
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("best", best_of);
}
// Capture and memcpy into the image at every offset; the page-aligned baselines at 0 only.
void sweep_image(benchmark::internal::Benchmark* benchmark) { sweep(benchmark, true); }
void sweep_aligned(benchmark::internal::Benchmark* benchmark) { sweep(benchmark, false); }

// The staging of one sweep case, the image placed so that the first slice lands range(2) bytes
// into a page.
struct SweepStaging : Staging {
  explicit SweepStaging(const benchmark::State& state)
      : Staging(capture_bytes(state) / page_size(state), page_size(state), slice_size(state)) {
    const auto offset = static_cast<std::uint64_t>(state.range(2));
    image.bytes.resize(image.bytes.size() + 2 * 4096);
    const auto at = std::bit_cast<std::uintptr_t>(image.bytes.data()) % 4096;
    const std::uint64_t shift = (4096 + offset - at) % 4096;
    for (HostSlice& slice : slices) {
      slice.file_offset += shift;
    }
  }

  static std::uint64_t slice_size(const benchmark::State& state) {
    return static_cast<std::uint64_t>(state.range(0));
  }
  static std::uint64_t capture_bytes(const benchmark::State& state) {
    return std::max(slice_size(state), state.range(1) != 0 ? COLD_BYTES : WARM_BYTES);
  }
  static std::uint64_t page_size(const benchmark::State& state) {
    return std::max(slice_size(state), std::min(SWEEP_PAGE, capture_bytes(state)));
  }

  // The same slices into a page-aligned buffer of their size, each starting where it starts in
  // the staging buffer.
  std::uint8_t* aligned_destination() {
    aligned.emplace(create_buffer(bytes_per_capture()));
    const std::uint64_t first = slices.front().file_offset;
    for (HostSlice& slice : slices) {
      slice.file_offset -= first;
    }
    return aligned->bytes_mut().data();
  }

  std::optional<HostBuffer> aligned;
};

void BM_SweepCapture(benchmark::State& state) {
  SweepStaging staging(state);
  capture(state, staging);
}
BENCHMARK(BM_SweepCapture)->Apply(sweep_image);

// memcpy into the same destination as the capture.
void BM_SweepMemcpy(benchmark::State& state) {
  SweepStaging staging(state);
  copy_loop<plain_memcpy>(state, staging, staging.image.bytes.data());
}
BENCHMARK(BM_SweepMemcpy)->Apply(sweep_image);

// memcpy between page-aligned buffers, its best case: source and destination share their
// alignment, and every slice starts a cache line.
void BM_SweepMemcpyAligned(benchmark::State& state) {
  SweepStaging staging(state);
  copy_loop<plain_memcpy>(state, staging, staging.aligned_destination());
}
BENCHMARK(BM_SweepMemcpyAligned)->Apply(sweep_aligned);

#if defined(__x86_64__)
// memcpy up to the destination's next line boundary; the bytes that remain.
std::size_t align_destination(std::uint8_t*& destination, const std::uint8_t*& source,
                              std::size_t size) {
  const std::size_t head =
      std::min(size, (64 - std::bit_cast<std::uintptr_t>(destination) % 64) % 64);
  std::memcpy(destination, source, head);
  destination += head;
  source += head;
  return size - head;
}

// 128 bytes by unaligned AVX2 loads and non-temporal stores to a line-aligned destination.
[[gnu::target("avx2")]] void stream_128(std::uint8_t* destination, const std::uint8_t* source) {
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the intrinsics' pointer types
  const auto* from = reinterpret_cast<const __m256i*>(source);
  auto* to = reinterpret_cast<__m256i*>(destination);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  const __m256i a = _mm256_loadu_si256(from);
  const __m256i b = _mm256_loadu_si256(from + 1);
  const __m256i c = _mm256_loadu_si256(from + 2);
  const __m256i d = _mm256_loadu_si256(from + 3);
  _mm256_stream_si256(to, a);
  _mm256_stream_si256(to + 1, b);
  _mm256_stream_si256(to + 2, c);
  _mm256_stream_si256(to + 3, d);
}

// The plain streaming copy: memcpy up to a line-aligned destination, then one sequential pass of
// 128 bytes at a time, then memcpy for the rest.
[[gnu::target("avx2")]] void streaming_avx2(std::uint8_t* destination, const std::uint8_t* source,
                                            std::size_t size) {
  size = align_destination(destination, source, size);
  for (; size >= 128; size -= 128, destination += 128, source += 128) {
    stream_128(destination, source);
  }
  _mm_sfence();
  std::memcpy(destination, source, size);
}

// The same, reading the source as four streams a page apart, 128 bytes of each in turn, in
// rounds of four pages; then the sequential copy for the rest.
[[gnu::target("avx2")]] void streaming_avx2_four_pages(std::uint8_t* destination,
                                                       const std::uint8_t* source,
                                                       std::size_t size) {
  size = align_destination(destination, source, size);
  constexpr std::size_t PAGE = 4096;
  for (; size >= 4 * PAGE; size -= 4 * PAGE, destination += 4 * PAGE, source += 4 * PAGE) {
    for (std::size_t at = 0; at < PAGE; at += 128) {
      for (std::size_t page = 0; page < 4 * PAGE; page += PAGE) {
        stream_128(destination + page + at, source + page + at);
      }
    }
  }
  streaming_avx2(destination, source, size);
}

// The streaming copies between page-aligned buffers.
template <auto copy_bytes>
void streaming_between_aligned(benchmark::State& state) {
  if (__builtin_cpu_supports("avx2") == 0) {
    state.SkipWithError("no AVX2");
    return;
  }
  SweepStaging staging(state);
  copy_loop<copy_bytes>(state, staging, staging.aligned_destination());
}
void BM_SweepStreamingCopy(benchmark::State& state) {
  streaming_between_aligned<streaming_avx2>(state);
}
BENCHMARK(BM_SweepStreamingCopy)->Apply(sweep_aligned);
void BM_SweepStreamingCopyFourPages(benchmark::State& state) {
  streaming_between_aligned<streaming_avx2_four_pages>(state);
}
BENCHMARK(BM_SweepStreamingCopyFourPages)->Apply(sweep_aligned);
#endif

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
