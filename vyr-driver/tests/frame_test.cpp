/*
 * Checks how a tile image is cut into 1024-byte frames of 16 header bytes, 992 payload bytes and
 * 16 trailer bytes. The size arithmetic is checked while compiling, up to the 64-bit limit. Two
 * tests spell out exact bytes, and a parameterized suite runs random images through a format
 * checker, an allocation count and a decoder. The helpers for random images and framing are
 * shared, so a failed framing is reported in one place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <vector>
#include <vyr/driver/frame.hpp>

#include "allocation_counter.hpp"
#include "frame_decoder.hpp"

namespace {

using vyr::driver::frame_count;
using vyr::driver::frame_tile;
using vyr::driver::framed_size;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The count is the size divided by 992, rounded up: 992 bytes fill one frame, 993 need a second,
// and 0 bytes need none.
static_assert(frame_count(0) == 0);
static_assert(frame_count(1) == 1);
static_assert(frame_count(992) == 1);
static_assert(frame_count(993) == 2);
static_assert(frame_count(1984) == 2);
static_assert(frame_count(1985) == 3);
// The largest image whose frames all carry exact, distinct indices: 2^32 frames, 2^42 bytes.
static_assert(frame_count(4'260'607'557'632) == std::uint64_t{1} << 32U);
static_assert(framed_size(4'260'607'557'632) == std::uint64_t{1} << 42U);
// One byte more needs a frame whose index would be 2^32, which does not fit the four index bytes
// of the header. The count itself stays exact.
static_assert(frame_count(4'260'607'557'633) == (std::uint64_t{1} << 32U) + 1);
// No rounding up through `size + 991`, which would wrap here.
static_assert(frame_count(U64_MAX) == U64_MAX / 992 + 1);
// The output size is refused rather than wrapped once it passes 64 bits.
static_assert(framed_size(U64_MAX / 1024 * 992) == U64_MAX / 1024 * 1024);
// U64_MAX / 1024 is 2^54 - 1 frames, which take 2^64 - 1024 bytes and still fit. One more image
// byte needs 2^54 frames, and their 2^64 bytes do not.
static_assert(!framed_size(U64_MAX / 1024 * 992 + 1).has_value());
static_assert(!framed_size(U64_MAX).has_value());

Bytes random_image(std::size_t size, std::uint32_t seed) {
  // The standard fixes the output of this generator for a given seed, so a failing image is the
  // same on each run.
  std::mt19937 generator(seed);
  Bytes image(size);
  std::ranges::generate(image, [&] { return static_cast<std::uint8_t>(generator()); });
  return image;
}

Bytes framed(std::uint32_t tile, std::span<const std::uint8_t> image) {
  auto output = frame_tile(tile, image);
  if (!output) {
    // ASSERT macros need a function that returns void, so the failure is recorded and an empty
    // result returned, which the size checks in the callers then stop on.
    ADD_FAILURE() << "frame_tile failed: " << output.error();
    return {};
  }
  return std::move(output).value();
}

// Checks every byte of `output` against the frame format for `image` and `tile`.
testing::AssertionResult carries(std::span<const std::uint8_t> output, std::uint32_t tile,
                                 std::span<const std::uint8_t> image) {
  if (const auto mismatch = vyr::test::frame_format_mismatch(output, tile, image)) {
    return testing::AssertionFailure() << *mismatch;
  }
  return testing::AssertionSuccess();
}

TEST(FrameTileTest, EmptyImageIsRefused) {
  // frame_count accepts 0, but framing nothing is an error: there would be no frame to carry the
  // last-frame mark.
  const auto output = frame_tile(5, {});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), vyr::driver::invalid_error("cannot frame empty tile image"));
  std::ostringstream text;
  text << output.error();
  EXPECT_EQ(text.str(), R"(Invalid("cannot frame empty tile image"))");
}

TEST(FrameTileTest, NineHundredNinetyThreeBytesGiveTwoExactFrames) {
  const Bytes image(993, 0x5a);
  const Bytes output = framed(17, image);
  ASSERT_EQ(output.size(), 2048U);
  const auto bytes = [&](std::size_t from, std::size_t count) {
    return Bytes(output.begin() + static_cast<std::ptrdiff_t>(from),
                 output.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  EXPECT_EQ(bytes(0, 16), (Bytes{0, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(16, 992), Bytes(992, 0x5a));
  EXPECT_EQ(bytes(1008, 16), Bytes(16, 0xff));
  // Compared with the first header, the index is 1 and byte 11 is 8. Bytes 8 to 11 form a
  // little-endian word, here 0x08000000, and it is set in the last frame.
  EXPECT_EQ(bytes(1024, 16), (Bytes{1, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}));
  // The first frame took 992 of the 993 bytes, so one is left at 1024 + 16 = 1040. The other 991
  // payload bytes are zero, and the trailer starts at 1040 + 992 = 2032.
  EXPECT_EQ(output[1040], 0x5a);
  EXPECT_EQ(bytes(1041, 991), Bytes(991, 0));
  EXPECT_EQ(bytes(2032, 16), Bytes(16, 0xff));
}

// Header words in wire order with every byte of the index and tile distinct, and an index past
// 255 so that a byte-swapped or truncated store shows.
TEST(FrameTileTest, HeaderWordsAreLittleEndian) {
  // 297599 bytes make 300 frames, the last one a single byte short. Index 258 is 0x102 and 299 is
  // 0x12b, so both need a second index byte.
  const Bytes image(992 * 300 - 1, 0x33);
  const Bytes output = framed(0x12345678, image);
  ASSERT_EQ(output.size(), 300U * 1024);
  const auto header = [&](std::size_t frame) {
    const auto begin = output.begin() + static_cast<std::ptrdiff_t>(frame * 1024);
    return Bytes(begin, begin + 16);
  };
  EXPECT_EQ(header(0), (Bytes{0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(header(258), (Bytes{2, 1, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(header(299), (Bytes{0x2b, 1, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 8, 0, 0, 0, 0}));
}

struct LayoutCase {
  std::size_t size;
  std::uint32_t tile;
};

class FrameLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(FrameLayoutTest, EveryByteFollowsTheFrameFormat) {
  const auto [size, tile] = GetParam();
  // The size doubles as the seed, so the cases do not share a common beginning.
  const Bytes image = random_image(size, static_cast<std::uint32_t>(size));
  const Bytes output = framed(tile, image);
  EXPECT_TRUE(carries(output, tile, image));
}

// One allocation, sized exactly: nothing reserved beyond the frames, no second buffer.
TEST_P(FrameLayoutTest, MakesOneAllocationOfExactlyTheFrames) {
  const auto [size, tile] = GetParam();
  const Bytes image = random_image(size, 1);
  const vyr::test::AllocationCounter counter;
  auto output = frame_tile(tile, image);
  // The counter starts after the image is built and is read before any check, so the image and the
  // test library's own allocations stay out of the number.
  const std::size_t allocations = counter.count();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(allocations, 1U);
  EXPECT_EQ(output->size(), frame_count(size) * 1024);
  EXPECT_EQ(output->capacity(), output->size());
}

TEST_P(FrameLayoutTest, DecodingTheFramesGivesTheImageBack) {
  const auto [size, tile] = GetParam();
  const Bytes image = random_image(size, 7);
  const auto rebuilt = vyr::test::decode_frames(framed(tile, image), tile);
  ASSERT_TRUE(rebuilt.has_value());
  // The decoded bytes may run past the image because the last payload is padded. This check must
  // stop the test first, since first(size) and subspan(size) are undefined on a shorter span.
  ASSERT_GE(rebuilt->size(), size);
  EXPECT_TRUE(std::ranges::equal(std::span(*rebuilt).first(size), image));
  EXPECT_TRUE(std::ranges::all_of(std::span(*rebuilt).subspan(size),
                                  [](std::uint8_t b) { return b == 0; }));
}

// Sizes around the payload boundaries and two large images (one a whole number of payloads),
// with tiles that do not fit in 16 bits among them: the tile is written whole.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameLayoutTest,
                         testing::Values(LayoutCase{1, 0}, LayoutCase{2, 1},
                                         LayoutCase{991, 0xffff}, LayoutCase{992, 0x10000},
                                         LayoutCase{993, 17}, LayoutCase{1983, 0xdeadbeef},
                                         LayoutCase{1984, 0xffffffff}, LayoutCase{1985, 0x80000000},
                                         LayoutCase{16U << 20U, 0x0001ffff},
                                         LayoutCase{std::size_t{992} * 20000, 1234}),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                           // Test names must be unique within the suite, and here the size alone
                           // makes the name, as in Bytes993. A new case with a size already listed
                           // would clash even if its tile differs.
                           return "Bytes" + std::to_string(info.param.size);
                         });

}  // namespace
