#include "block_copy.hpp"

#include <bit>
#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vyr::driver {

namespace {

void copy_bytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t size) noexcept {
  std::memcpy(destination, source, size);
}

}  // namespace

#if defined(__x86_64__)

namespace {

constexpr std::size_t LINE = 64;

// One cache line per call in each width: unaligned (`copy_line`), or into a line-aligned
// destination with ordinary (`store_line`) or streaming stores (`stream_line`). Loads are always
// unaligned: the source keeps whatever alignment it has against the destination. The AVX
// versions carry their target only on themselves, so that the library runs on every x86-64;
// they are small enough to be inlined into the copies of the same target below.
// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the intrinsics' pointer types
struct Sse2 {
  static void copy_line(std::uint8_t* to, const std::uint8_t* from) noexcept {
    std::memcpy(to, from, LINE);
  }
  static void store_line(std::uint8_t* to, const std::uint8_t* from) noexcept {
    auto* line = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(from);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_store_si128(line, a);
    _mm_store_si128(line + 1, b);
    _mm_store_si128(line + 2, c);
    _mm_store_si128(line + 3, d);
  }
  static void stream_line(std::uint8_t* to, const std::uint8_t* from) noexcept {
    auto* line = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(from);
    const __m128i a = _mm_loadu_si128(in);
    const __m128i b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2);
    const __m128i d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(line, a);
    _mm_stream_si128(line + 1, b);
    _mm_stream_si128(line + 2, c);
    _mm_stream_si128(line + 3, d);
  }
};

struct Avx2 {
  [[gnu::target("avx2")]] static void copy_line(std::uint8_t* to,
                                                const std::uint8_t* from) noexcept {
    const auto* in = reinterpret_cast<const __m256i*>(from);
    const __m256i a = _mm256_loadu_si256(in);
    const __m256i b = _mm256_loadu_si256(in + 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to) + 1, b);
  }
  [[gnu::target("avx2")]] static void store_line(std::uint8_t* to,
                                                 const std::uint8_t* from) noexcept {
    const auto* in = reinterpret_cast<const __m256i*>(from);
    const __m256i a = _mm256_loadu_si256(in);
    const __m256i b = _mm256_loadu_si256(in + 1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to) + 1, b);
  }
  [[gnu::target("avx2")]] static void stream_line(std::uint8_t* to,
                                                  const std::uint8_t* from) noexcept {
    const auto* in = reinterpret_cast<const __m256i*>(from);
    const __m256i a = _mm256_loadu_si256(in);
    const __m256i b = _mm256_loadu_si256(in + 1);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to) + 1, b);
  }
};

struct Avx512 {
  [[gnu::target("avx512f")]] static void copy_line(std::uint8_t* to,
                                                   const std::uint8_t* from) noexcept {
    _mm512_storeu_si512(to, _mm512_loadu_si512(from));
  }
  [[gnu::target("avx512f")]] static void store_line(std::uint8_t* to,
                                                    const std::uint8_t* from) noexcept {
    _mm512_store_si512(to, _mm512_loadu_si512(from));
  }
  [[gnu::target("avx512f")]] static void stream_line(std::uint8_t* to,
                                                     const std::uint8_t* from) noexcept {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_loadu_si512(from));
  }
};
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)

// A destination this little ahead of its source in the low 12 address bits makes the loads of
// a forward copy wait on the stores just made: the CPU takes them for the same address until the
// full addresses are known (4 KiB aliasing). Copying the lines backward turns that around, so
// that no load follows a store to an address that it might alias.
constexpr std::uintptr_t ALIASING_DISTANCE = 512;
constexpr std::uintptr_t PAGE = 4096;

// Streaming copies read the source as four streams a page apart, two lines of each in turn: more
// memory requests in flight than one stream keeps (host_bench's cold sweep: some 10 to 15 percent
// faster than one sequential pass on the machine this was measured on). Cached copies go in one
// sequential pass, which the caches serve best.
constexpr std::size_t ROUND = 4 * PAGE;

// The block copy, written once for every width: the first and the last line are copied
// unaligned, and every line between them goes to a line-aligned destination, in rounds of four
// pages while streaming, then four lines at a time while there are four, forward or, where the
// destination lies just ahead of the source within a page, backward. The first and last line
// overlap the aligned ones; they write the same bytes, so the order of the stores does not
// matter. Always inlined into the copies of one target below, where the line moves of that
// target can be inlined in turn.
template <class Lines, StoreKind STORES>
[[gnu::always_inline]] inline void copy_lines(std::uint8_t* destination, const std::uint8_t* source,
                                              std::size_t size) noexcept {
  if (size <= SHORT_COPY_MAX) {
    copy_short(destination, source, size);
    return;
  }
  constexpr bool STREAMING = STORES == StoreKind::streaming;
  const auto line = [](std::uint8_t* to, const std::uint8_t* from) {
    if constexpr (STREAMING) {
      Lines::stream_line(to, from);
    } else {
      Lines::store_line(to, from);
    }
  };
  Lines::copy_line(destination, source);
  std::uint8_t* const last_to = destination + size - LINE;
  const std::uint8_t* const last_from = source + size - LINE;
  // 1 to 64 bytes to the next line boundary; more than 64 bytes remain behind it.
  const std::size_t head = LINE - std::bit_cast<std::uintptr_t>(destination) % LINE;
  std::uint8_t* to = destination + head;
  const std::uint8_t* from = source + head;
  // Whole lines before the last 1 to 64 bytes, which the last line covers.
  std::size_t lines = (size - head - 1) / LINE;
  const std::uintptr_t ahead =
      (std::bit_cast<std::uintptr_t>(destination) - std::bit_cast<std::uintptr_t>(source)) % PAGE;
  if (ahead != 0 && ahead < ALIASING_DISTANCE) {
    to += lines * LINE;
    from += lines * LINE;
    if constexpr (STREAMING) {
      // A round: the same two lines of each of four pages, for every pair of a page, backward.
      for (; lines >= ROUND / LINE; lines -= ROUND / LINE) {
        to -= ROUND;
        from -= ROUND;
        for (std::size_t at = PAGE; at != 0;) {
          at -= 2 * LINE;
          for (std::size_t page = 4 * PAGE; page != 0;) {
            page -= PAGE;
            line(to + page + at + LINE, from + page + at + LINE);
            line(to + page + at, from + page + at);
          }
        }
      }
    }
    for (; lines >= 4; lines -= 4) {
      to -= 4 * LINE;
      from -= 4 * LINE;
      line(to + 3 * LINE, from + 3 * LINE);
      line(to + 2 * LINE, from + 2 * LINE);
      line(to + LINE, from + LINE);
      line(to, from);
    }
    for (; lines > 0; --lines) {
      to -= LINE;
      from -= LINE;
      line(to, from);
    }
  } else {
    if constexpr (STREAMING) {
      for (; lines >= ROUND / LINE; lines -= ROUND / LINE) {
        for (std::size_t at = 0; at < PAGE; at += 2 * LINE) {
          for (std::size_t page = 0; page < 4 * PAGE; page += PAGE) {
            line(to + page + at, from + page + at);
            line(to + page + at + LINE, from + page + at + LINE);
          }
        }
        to += ROUND;
        from += ROUND;
      }
    }
    for (; lines >= 4; lines -= 4) {
      line(to, from);
      line(to + LINE, from + LINE);
      line(to + 2 * LINE, from + 2 * LINE);
      line(to + 3 * LINE, from + 3 * LINE);
      to += 4 * LINE;
      from += 4 * LINE;
    }
    for (; lines > 0; --lines) {
      line(to, from);
      to += LINE;
      from += LINE;
    }
  }
  if constexpr (STREAMING) {
    // Streaming stores are weakly ordered: fence them before anything the caller does next.
    _mm_sfence();
  }
  Lines::copy_line(last_to, last_from);
}

void copy_sse2_cached(std::uint8_t* destination, const std::uint8_t* source,
                      std::size_t size) noexcept {
  copy_lines<Sse2, StoreKind::cached>(destination, source, size);
}
void copy_sse2_streaming(std::uint8_t* destination, const std::uint8_t* source,
                         std::size_t size) noexcept {
  copy_lines<Sse2, StoreKind::streaming>(destination, source, size);
}
[[gnu::target("avx2")]] void copy_avx2_cached(std::uint8_t* destination, const std::uint8_t* source,
                                              std::size_t size) noexcept {
  copy_lines<Avx2, StoreKind::cached>(destination, source, size);
}
[[gnu::target("avx2")]] void copy_avx2_streaming(std::uint8_t* destination,
                                                 const std::uint8_t* source,
                                                 std::size_t size) noexcept {
  copy_lines<Avx2, StoreKind::streaming>(destination, source, size);
}
[[gnu::target("avx512f")]] void copy_avx512_cached(std::uint8_t* destination,
                                                   const std::uint8_t* source,
                                                   std::size_t size) noexcept {
  copy_lines<Avx512, StoreKind::cached>(destination, source, size);
}
[[gnu::target("avx512f")]] void copy_avx512_streaming(std::uint8_t* destination,
                                                      const std::uint8_t* source,
                                                      std::size_t size) noexcept {
  copy_lines<Avx512, StoreKind::streaming>(destination, source, size);
}

// The deterministic cache parameters of one CPUID leaf (4 or 0x8000001d): the size of the
// highest level that holds data, or 0 if the leaf lists none.
std::uint64_t last_level_in_leaf(unsigned leaf) noexcept {
  CacheLevel last{0, 0};
  // Real CPUs list four or five caches; the bound only keeps a broken hypervisor from looping.
  for (unsigned subleaf = 0; subleaf < 16; ++subleaf) {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx) == 0) {
      break;
    }
    const std::optional<CacheLevel> cache = decode_cache_leaf(eax, ebx, ecx);
    if (!cache) {
      break;
    }
    const bool instructions_only = (eax & 0x1fU) == 2;
    if (!instructions_only && cache->level >= last.level) {
      last = *cache;
    }
  }
  return last.bytes;
}

}  // namespace

// The legacy descriptors (leaf 0x80000006, which sysconf reports on glibc) give the L3 of the
// whole socket on some machines, sixteen 16 MiB core complexes together on the machine this was
// written on, of which one core fills only its own complex's. The deterministic leaves describe
// one cache instance, what a single copy can actually use.
std::optional<std::uint64_t> cpuid_last_level_cache_bytes() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid_max(0, nullptr) >= 4) {
    if (const std::uint64_t bytes = last_level_in_leaf(4); bytes != 0) {
      return bytes;
    }
  }
  constexpr unsigned AMD_CACHE_LEAF = 0x8000001d;
  constexpr unsigned TOPOLOGY_EXTENSIONS = 1U << 22U;  // leaf 0x80000001, ECX
  if (__get_cpuid_max(0x80000000, nullptr) >= AMD_CACHE_LEAF &&
      __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (ecx & TOPOLOGY_EXTENSIONS) != 0) {
    if (const std::uint64_t bytes = last_level_in_leaf(AMD_CACHE_LEAF); bytes != 0) {
      return bytes;
    }
  }
  return std::nullopt;
}

bool vector_width_supported(VectorWidth width) noexcept {
  __builtin_cpu_init();
  switch (width) {
    case VectorWidth::sse2: return true;
    // These also ask whether the operating system saves the wider registers. GCC's builtin
    // gives an int, clang's a bool.
    // NOLINTBEGIN(readability-redundant-casting)
    case VectorWidth::avx2: return static_cast<bool>(__builtin_cpu_supports("avx2"));
    case VectorWidth::avx512:
      return static_cast<bool>(__builtin_cpu_supports("avx512f"));
      // NOLINTEND(readability-redundant-casting)
  }
  return false;
}

CopyFunction copy_kernel(VectorWidth width, StoreKind stores) noexcept {
  const bool streaming = stores == StoreKind::streaming;
  switch (width) {
    case VectorWidth::sse2: return streaming ? copy_sse2_streaming : copy_sse2_cached;
    case VectorWidth::avx2: return streaming ? copy_avx2_streaming : copy_avx2_cached;
    case VectorWidth::avx512: return streaming ? copy_avx512_streaming : copy_avx512_cached;
  }
  return copy_bytes;
}

const BlockCopier& block_copier() noexcept {
  static const BlockCopier copier = [] {
    VectorWidth width = VectorWidth::sse2;
    for (const VectorWidth wider : {VectorWidth::avx2, VectorWidth::avx512}) {
      if (vector_width_supported(wider)) {
        width = wider;
      }
    }
    return BlockCopier{
        copy_kernel(width, StoreKind::cached), copy_kernel(width, StoreKind::streaming),
        streaming_min_bytes(
            cpuid_last_level_cache_bytes().value_or(DEFAULT_LAST_LEVEL_CACHE_BYTES))};
  }();
  return copier;
}

#else

// Elsewhere the C library's memcpy is the copy for every width and kind of store.
std::optional<std::uint64_t> cpuid_last_level_cache_bytes() noexcept { return std::nullopt; }

bool vector_width_supported(VectorWidth /*width*/) noexcept { return false; }

CopyFunction copy_kernel(VectorWidth /*width*/, StoreKind /*stores*/) noexcept {
  return copy_bytes;
}

const BlockCopier& block_copier() noexcept {
  static const BlockCopier copier{copy_bytes, copy_bytes,
                                  std::numeric_limits<std::uint64_t>::max()};
  return copier;
}

#endif

void copy_block(std::uint8_t* destination, const std::uint8_t* source, std::size_t size) noexcept {
  if (size <= SHORT_COPY_MAX) {
    copy_short(destination, source, size);
    return;
  }
  const BlockCopier& copier = block_copier();
  (size >= copier.streaming_min_bytes ? copier.streaming : copier.cached)(destination, source,
                                                                          size);
}

}  // namespace vyr::driver
