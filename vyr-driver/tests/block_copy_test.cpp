#include "block_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>
#include <vyr/driver/host_buffer.hpp>

#include "capture_model.hpp"

namespace {

using vyr::driver::copy_block;
using vyr::driver::HostBuffer;
using vyr::driver::streaming_copy;

constexpr std::size_t LINE = 64;
// One round of the streaming loop: four strides of 4 KiB.
constexpr std::size_t ROUND = 4 * 4096;
// The byte that the destination's surroundings hold; the source never holds it at its ends.
constexpr std::uint8_t UNTOUCHED = 0x5a;

using Copy = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t) noexcept;

// A page-aligned source of bytes without any short period, so that a byte taken from the wrong
// place shows, and a page-aligned destination with room for every alignment around a copy.
class Buffers {
 public:
  explicit Buffers(std::size_t largest)
      : source(create(largest + LINE)), destination(create(largest + 3 * LINE)) {
    std::mt19937_64 random(7);
    for (std::uint8_t& byte : source.bytes_mut()) {
      byte = static_cast<std::uint8_t>(random());
    }
  }

  // Copies `size` bytes from `source_offset` to `destination_offset` (both below 64, so every
  // alignment of either against a cache line) and checks them and the line before and after.
  testing::AssertionResult copies(Copy copy, std::size_t source_offset,
                                  std::size_t destination_offset, std::size_t size) {
    // The destination starts one line in, so that the line before it can be checked.
    const std::span<std::uint8_t> around =
        destination.bytes_mut().subspan(0, LINE + destination_offset + size + LINE);
    std::memset(around.data(), UNTOUCHED, around.size());
    const std::span<const std::uint8_t> from = source.bytes().subspan(source_offset, size);
    const std::span<std::uint8_t> to = around.subspan(LINE + destination_offset, size);
    copy(to.data(), from.data(), size);

    std::vector<std::uint8_t> expected(around.size(), UNTOUCHED);
    vyr::test::model_copy(std::span(expected).subspan(LINE + destination_offset, size), from);
    if (std::memcmp(around.data(), expected.data(), around.size()) == 0) {
      return testing::AssertionSuccess();
    }
    std::size_t first = 0;
    while (around[first] == expected[first]) {
      ++first;
    }
    return testing::AssertionFailure()
           << "size " << size << ", source offset " << source_offset << ", destination offset "
           << destination_offset << ": first wrong byte at " << first - LINE - destination_offset
           << " from the destination's start";
  }

 private:
  static HostBuffer create(std::size_t size) {
    auto buffer = HostBuffer::create(size);
    if (!buffer) {
      ADD_FAILURE() << buffer.error();
      std::abort();
    }
    return std::move(*buffer);
  }

  HostBuffer source;
  HostBuffer destination;
};

// Every source alignment against every destination alignment (and so every relative one), for
// lengths that reach each part of the streaming copy alone and together: only a head, a head
// and a tail, whole lines, one and more rounds of the four-stride loop, lines and a tail after
// them.
TEST(StreamingCopy, CopiesExactlyAtEveryAlignment) {
  const std::size_t sizes[] = {0,
                               1,
                               15,
                               16,
                               63,
                               64,
                               65,
                               127,
                               128,
                               200,
                               ROUND - 1,
                               ROUND,
                               ROUND + 1,
                               ROUND + LINE + 1,
                               2 * ROUND + 5 * LINE + 33};
  Buffers buffers(3 * ROUND);
  for (const std::size_t size : sizes) {
    for (std::size_t source_offset = 0; source_offset < LINE; ++source_offset) {
      for (std::size_t destination_offset = 0; destination_offset < LINE; ++destination_offset) {
        ASSERT_TRUE(buffers.copies(streaming_copy, source_offset, destination_offset, size));
      }
    }
  }
}

// copy_block hands a copy to memcpy or to the streaming copy by its length: each side of that
// size, at a few alignments of source and destination, matched and not.
TEST(CopyBlock, CopiesExactlyOnBothSidesOfTheStreamingSize) {
  constexpr std::size_t STREAMING = vyr::driver::STREAMING_COPY_MIN_SIZE;
  const std::size_t sizes[] = {
      0, 1, 64, 1000, ROUND + 3, STREAMING - 1, STREAMING, STREAMING + ROUND + LINE + 7};
  const struct {
    std::size_t source;
    std::size_t destination;
  } offsets[] = {{0, 0}, {0, 16}, {1, 63}, {17, 17}, {63, 0}, {40, 8}};
  Buffers buffers(STREAMING + 2 * ROUND);
  for (const std::size_t size : sizes) {
    for (const auto& [source_offset, destination_offset] : offsets) {
      EXPECT_TRUE(buffers.copies(copy_block, source_offset, destination_offset, size));
    }
  }
}

}  // namespace
