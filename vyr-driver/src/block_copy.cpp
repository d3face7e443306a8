#include "block_copy.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace vyr::driver {

#if defined(__x86_64__)

namespace {

constexpr std::size_t LINE = 64;
// The source is read as WAYS streams STRIDE bytes apart: several sequential streams keep more
// memory requests in flight than one, and a stride of one page lets each stream's prefetch run
// to the end of its page.
constexpr std::size_t STRIDE = 4096;
constexpr std::size_t WAYS = 4;

__m128i load(const std::uint8_t* source) noexcept {
  __m128i value;
  std::memcpy(&value, source, sizeof value);  // an unaligned load
  return value;
}

// One cache line to a line-aligned destination, past the caches.
void stream_line(std::uint8_t* destination, const std::uint8_t* source) noexcept {
  const __m128i a = load(source);
  const __m128i b = load(source + 16);
  const __m128i c = load(source + 32);
  const __m128i d = load(source + 48);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the intrinsic's pointer type
  auto* to = reinterpret_cast<__m128i*>(destination);
  _mm_stream_si128(to, a);
  _mm_stream_si128(to + 1, b);
  _mm_stream_si128(to + 2, c);
  _mm_stream_si128(to + 3, d);
}

}  // namespace

void streaming_copy(std::uint8_t* destination, const std::uint8_t* source,
                    std::size_t size) noexcept {
  // Non-temporal stores fill whole lines only from a line boundary on.
  const std::size_t head =
      std::min(size, (LINE - std::bit_cast<std::uintptr_t>(destination) % LINE) % LINE);
  std::memcpy(destination, source, head);
  destination += head;
  source += head;
  size -= head;
  for (; size >= WAYS * STRIDE; size -= WAYS * STRIDE) {
    for (std::size_t line = 0; line < STRIDE; line += LINE) {
      for (std::size_t way = 0; way < WAYS; ++way) {
        stream_line(destination + way * STRIDE + line, source + way * STRIDE + line);
      }
    }
    destination += WAYS * STRIDE;
    source += WAYS * STRIDE;
  }
  for (; size >= LINE; size -= LINE) {
    stream_line(destination, source);
    destination += LINE;
    source += LINE;
  }
  // Streamed stores are weakly ordered: fence them before anything the caller does next.
  _mm_sfence();
  std::memcpy(destination, source, size);
}

#else

void streaming_copy(std::uint8_t* destination, const std::uint8_t* source,
                    std::size_t size) noexcept {
  std::memcpy(destination, source, size);
}

#endif

}  // namespace vyr::driver
