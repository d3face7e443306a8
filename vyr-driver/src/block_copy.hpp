// Block copies of device output into host memory. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vyr::driver {

// The vector registers that a block copy moves cache lines with: SSE2 is part of every x86-64,
// AVX2 and AVX-512 are taken only where the CPU and the operating system have them.
enum class VectorWidth : std::uint8_t { sse2 = 16, avx2 = 32, avx512 = 64 };

// Ordinary stores leave the destination in the caches; streaming (non-temporal) stores write
// whole lines past them, which pays only when the destination would not stay there anyway.
enum class StoreKind : std::uint8_t { cached, streaming };

// Copies `size` bytes between ranges that do not overlap; both pointers must be valid, also for
// 0 bytes. Writes nothing outside the destination range, and has fenced its streaming stores,
// if any, when it returns.
using CopyFunction = void (*)(std::uint8_t* destination, const std::uint8_t* source,
                              std::size_t size) noexcept;

// The copies that capture uses on this machine, and from how many bytes of one capture on it
// streams.
struct BlockCopier {
  CopyFunction cached;
  CopyFunction streaming;
  std::uint64_t streaming_min_bytes;
};

// The last-level cache that one core fills, in bytes, as the CPU's deterministic cache
// parameters describe it (CPUID leaf 4, or 0x8000001d where the CPU has AMD's topology
// extensions), or nothing where the CPU describes none.
[[nodiscard]] std::optional<std::uint64_t> cpuid_last_level_cache_bytes() noexcept;

// One subleaf of those cache parameters, decoded: the cache's level and its size in bytes (ways,
// partitions, line size and sets from EBX and ECX, each stored less one), or nothing for the
// subleaf that ends the list (cache type 0 in EAX).
struct CacheLevel {
  std::uint32_t level;
  std::uint64_t bytes;
};
[[nodiscard]] constexpr std::optional<CacheLevel> decode_cache_leaf(std::uint32_t eax,
                                                                    std::uint32_t ebx,
                                                                    std::uint32_t ecx) noexcept {
  if ((eax & 0x1fU) == 0) {
    return std::nullopt;
  }
  const std::uint64_t line = (ebx & 0xfffU) + 1;
  const std::uint64_t partitions = ((ebx >> 12U) & 0x3ffU) + 1;
  const std::uint64_t ways = ((ebx >> 22U) & 0x3ffU) + 1;
  const std::uint64_t sets = std::uint64_t{ecx} + 1;
  return CacheLevel{(eax >> 5U) & 0x7U, ways * partitions * line * sets};
}

// The last-level cache assumed where the CPU describes none: 16 MiB, what one core complex of
// the machine this was measured on holds.
inline constexpr std::uint64_t DEFAULT_LAST_LEVEL_CACHE_BYTES = std::uint64_t{16} << 20U;

// A capture streams once source and destination together no longer fit in half the last-level
// cache, about as much as a copy can fill with its own lines before it starts to evict them
// (host_bench's warm sweep on a 16 MiB L3: at 4 MiB cached stores are ahead, 26 to 29 GB/s
// against 20 to 21, at 8 MiB streaming ones, 19 to 21 GB/s against 8 to 11).
[[nodiscard]] constexpr std::uint64_t streaming_min_bytes(std::uint64_t last_level_cache) noexcept {
  return last_level_cache / 4 + 1;
}

[[nodiscard]] bool vector_width_supported(VectorWidth width) noexcept;

// The copy with that width and kind of store; `width` must be supported. For tests, which
// force each one; capture takes them from block_copier().
[[nodiscard]] CopyFunction copy_kernel(VectorWidth width, StoreKind stores) noexcept;

// The widest supported vector width and the cache size of this machine, found on the first call.
[[nodiscard]] const BlockCopier& block_copier() noexcept;

// Bytes up to this many are copied inline by copy_short; longer copies go to a block copy.
inline constexpr std::size_t SHORT_COPY_MAX = 128;

namespace detail {
// N bytes at offset `at` of both ranges, as one move of a fixed size.
template <std::size_t N>
void move_at(std::uint8_t* destination, const std::uint8_t* source, std::size_t at) noexcept {
  std::memcpy(destination + at, source + at, N);
}
}  // namespace detail

// Copies `size` <= SHORT_COPY_MAX bytes with at most four fixed-size moves from each end, which
// overlap in the middle: no loop and no call, only a branch on the size class.
inline void copy_short(std::uint8_t* destination, const std::uint8_t* source,
                       std::size_t size) noexcept {
  using detail::move_at;
  // Longer sizes first: they are the ones where a branch less shows.
  if (size > 32) {
    if (size > 64) {  // 65 to 128: 64 bytes from each end
      move_at<16>(destination, source, 0);
      move_at<16>(destination, source, 16);
      move_at<16>(destination, source, 32);
      move_at<16>(destination, source, 48);
      move_at<16>(destination, source, size - 64);
      move_at<16>(destination, source, size - 48);
      move_at<16>(destination, source, size - 32);
      move_at<16>(destination, source, size - 16);
    } else {  // 33 to 64: 32 bytes from each end
      move_at<16>(destination, source, 0);
      move_at<16>(destination, source, 16);
      move_at<16>(destination, source, size - 32);
      move_at<16>(destination, source, size - 16);
    }
  } else if (size >= 16) {
    move_at<16>(destination, source, 0);
    move_at<16>(destination, source, size - 16);
  } else if (size >= 8) {
    move_at<8>(destination, source, 0);
    move_at<8>(destination, source, size - 8);
  } else if (size >= 4) {
    move_at<4>(destination, source, 0);
    move_at<4>(destination, source, size - 4);
  } else if (size != 0) {  // 1 to 3: the first, middle and last byte
    move_at<1>(destination, source, 0);
    move_at<1>(destination, source, size / 2);
    move_at<1>(destination, source, size - 1);
  }
}

// Any size: inline up to SHORT_COPY_MAX, then the block copier's cached copy below its streaming
// size and its streaming copy from there on.
void copy_block(std::uint8_t* destination, const std::uint8_t* source, std::size_t size) noexcept;

}  // namespace vyr::driver
