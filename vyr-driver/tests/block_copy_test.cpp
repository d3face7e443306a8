#include "block_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>
#include <vyr/driver/host_buffer.hpp>

#include "capture_model.hpp"

namespace {

using vyr::driver::copy_block;
using vyr::driver::copy_kernel;
using vyr::driver::CopyFunction;
using vyr::driver::HostBuffer;
using vyr::driver::StoreKind;
using vyr::driver::VectorWidth;

constexpr std::size_t LINE = 64;
// The byte that the destination's surroundings hold; the source never holds it at its ends.
constexpr std::uint8_t UNTOUCHED = 0x5a;

// How far the destination lies from the source in the low 12 address bits beyond their offsets
// from a cache line: just ahead of it (64 bytes and the difference of the offsets), a page apart
// less a line (the difference of the offsets alone: the same address for equal offsets, just
// behind it or just ahead), and far from it. A block copy walks the lines backward where the
// destination is just ahead.
constexpr std::size_t DISTANCES[] = {0, 4096 - LINE, 1024};

// A page-aligned source of bytes without any short period, so that a byte taken from the wrong
// place shows, and a page-aligned destination with room for every alignment around a copy.
class Buffers {
 public:
  explicit Buffers(std::size_t largest)
      : source(create(largest + LINE)), destination(create(largest + 4096 + 3 * LINE)) {
    std::mt19937_64 random(7);
    for (std::uint8_t& byte : source.bytes_mut()) {
      byte = static_cast<std::uint8_t>(random());
    }
  }

  // Copies `size` bytes from `source_offset` to `destination_offset` (both below 64, so every
  // alignment of either against a cache line) and checks them and the line before and after.
  // The destination lies `distance` bytes further on, one of DISTANCES.
  template <class Copy>
  testing::AssertionResult copies(Copy copy, std::size_t source_offset,
                                  std::size_t destination_offset, std::size_t size,
                                  std::size_t distance = 0) {
    // The destination starts one line in, so that the line before it can be checked.
    const std::span<std::uint8_t> around =
        destination.bytes_mut().subspan(distance, LINE + destination_offset + size + LINE);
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
           << destination_offset << ", distance " << distance << ": first wrong byte at "
           << static_cast<std::ptrdiff_t>(first) - static_cast<std::ptrdiff_t>(LINE) -
                  static_cast<std::ptrdiff_t>(destination_offset)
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

// Every source alignment against every destination alignment (and so every relative one), at
// each distance.
template <class Copy>
void copy_at_every_alignment(Buffers& buffers, Copy copy, std::span<const std::size_t> sizes) {
  for (const std::size_t size : sizes) {
    for (const std::size_t distance : DISTANCES) {
      for (std::size_t source_offset = 0; source_offset < LINE; ++source_offset) {
        for (std::size_t destination_offset = 0; destination_offset < LINE; ++destination_offset) {
          ASSERT_TRUE(buffers.copies(copy, source_offset, destination_offset, size, distance));
        }
      }
    }
  }
}

// Each size class of the inline copy and its edges: nothing, one to three bytes, two moves of 4
// and of 8 bytes, of 16, four of 16 and eight of 16 bytes.
TEST(CopyShort, CopiesExactlyEverySizeAtEveryAlignment) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= vyr::driver::SHORT_COPY_MAX; ++size) {
    sizes.push_back(size);
  }
  Buffers buffers(vyr::driver::SHORT_COPY_MAX);
  copy_at_every_alignment(buffers, vyr::driver::copy_short, sizes);
}

// One block copy, forced: every vector width that the CPU has, with either kind of store.
class BlockCopy : public testing::TestWithParam<std::tuple<VectorWidth, StoreKind>> {
 protected:
  void SetUp() override {
    if (!vyr::driver::vector_width_supported(std::get<0>(GetParam()))) {
      GTEST_SKIP() << "this CPU or its operating system has no such vector registers";
    }
  }
  [[nodiscard]] CopyFunction kernel() const {
    return copy_kernel(std::get<0>(GetParam()), std::get<1>(GetParam()));
  }
};

// Lengths that reach each part of a block copy alone and together: sizes it leaves to the inline
// copy, the least that it takes (the first and last line and one aligned line between), each count
// of aligned lines around the four-line loop, and lengths of many rounds of it with every
// remainder of lines and bytes.
TEST_P(BlockCopy, CopiesExactlyAtEveryAlignment) {
  const std::size_t sizes[] = {0,   1,   16,  64,  128, 129, 130, 191, 192, 193, 255, 256,
                               257, 319, 320, 383, 384, 385, 447, 448, 511, 640, 1000};
  Buffers buffers(1024);
  copy_at_every_alignment(buffers, kernel(), sizes);
}

TEST_P(BlockCopy, CopiesLongRangesExactly) {
  const std::size_t sizes[] = {4096, 4096 + 1, 16384 + 64 + 7, 3 * 16384 + 5 * 64 + 33};
  const std::size_t offsets[] = {0, 1, 15, 16, 17, 32, 48, 63};
  Buffers buffers(3 * 16384 + 6 * 64);
  for (const std::size_t size : sizes) {
    for (const std::size_t distance : DISTANCES) {
      for (const std::size_t source_offset : offsets) {
        for (const std::size_t destination_offset : offsets) {
          ASSERT_TRUE(buffers.copies(kernel(), source_offset, destination_offset, size, distance));
        }
      }
    }
  }
}

std::string kernel_name(const testing::TestParamInfo<BlockCopy::ParamType>& info) {
  const auto [width, stores] = info.param;
  const std::string name = width == VectorWidth::sse2   ? "Sse2"
                           : width == VectorWidth::avx2 ? "Avx2"
                                                        : "Avx512";
  return name + (stores == StoreKind::cached ? "Cached" : "Streaming");
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, BlockCopy,
                         testing::Combine(testing::Values(VectorWidth::sse2, VectorWidth::avx2,
                                                          VectorWidth::avx512),
                                          testing::Values(StoreKind::cached, StoreKind::streaming)),
                         kernel_name);

// copy_block hands a copy to the inline copy, the cached block copy or the streaming one by its
// length: each side of both switches, at a few alignments of source and destination, matched and
// not.
TEST(CopyBlock, CopiesExactlyOnBothSidesOfEachSwitch) {
  const std::size_t streaming = vyr::driver::block_copier().streaming_min_bytes;
  const std::size_t sizes[] = {
      0, 1, 64, 128, 129, 1000, 16384 + 3, streaming - 1, streaming, streaming + 16384 + 64 + 7};
  const struct {
    std::size_t source;
    std::size_t destination;
  } offsets[] = {{0, 0}, {0, 16}, {1, 63}, {17, 17}, {63, 0}, {40, 8}};
  Buffers buffers(streaming + 2 * 16384);
  for (const std::size_t size : sizes) {
    for (const std::size_t distance : DISTANCES) {
      for (const auto& [source_offset, destination_offset] : offsets) {
        EXPECT_TRUE(buffers.copies(copy_block, source_offset, destination_offset, size, distance));
      }
    }
  }
}

// The deterministic cache parameters as the CPUs report them: EAX holds the type in bits 0 to 4
// and the level in bits 5 to 7, EBX the line size less one in bits 0 to 11, the partitions less
// one in bits 12 to 21 and the ways less one in bits 22 to 31, ECX the sets less one.
TEST(CacheLeaf, DecodesLevelAndSize) {
  const struct {
    const char* name;
    std::uint32_t eax, ebx, ecx;
    std::optional<vyr::driver::CacheLevel> expected;
  } cases[] = {
      // The four caches of one core of a 16 MiB core complex, as its leaf 0x8000001d lists them.
      {"L1 data", 0x121, 0x1c0003f, 0x3f, vyr::driver::CacheLevel{1, 32768}},
      {"L1 instructions", 0x122, 0x1c0003f, 0x3f, vyr::driver::CacheLevel{1, 32768}},
      {"L2", 0x143, 0x1c0003f, 0x3ff, vyr::driver::CacheLevel{2, 524288}},
      {"L3 of one core complex", 0x38163, 0x3c0003f, 0x3fff, vyr::driver::CacheLevel{3, 16777216}},
      // A 30 MiB L3 of 20 ways, one partition, 64-byte lines and 24576 sets, as leaf 4 gives it.
      {"20-way L3", 0x163, 0x04c0003f, 0x5fff, vyr::driver::CacheLevel{3, 31457280}},
      // Two partitions of 32-byte lines, 4 ways, 2 sets.
      {"every field", 0x163, 0x00c0101f, 0x1, vyr::driver::CacheLevel{3, 512}},
      {"end of the list", 0, 0x1c0003f, 0x3f, std::nullopt},
      {"end of the list, level set", 0x120, 0x1c0003f, 0x3f, std::nullopt},
  };
  for (const auto& [name, eax, ebx, ecx, expected] : cases) {
    SCOPED_TRACE(name);
    const auto decoded = vyr::driver::decode_cache_leaf(eax, ebx, ecx);
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(decoded->level, expected->level);
      EXPECT_EQ(decoded->bytes, expected->bytes);
    }
  }
}

}  // namespace
