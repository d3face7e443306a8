/*
 * Checks the way from a page-relative slice to a byte range of the staging buffer, and from there
 * the copy of the staged bytes into the host data image. Tables and a small fixture fix the
 * results, the error texts and the order in which bounds are checked. The model tests then run
 * capture_output, or capture_output_with and a chosen pair of block copies, next to a byte-by-byte
 * model on the same pages, slices and starting image, and compare bytes and counts. An image
 * carries its contents and its count from one batch to the next. Allocation counters start only
 * after the setup, since success must allocate nothing.
 */
#include "host_staging.hpp"

#include "block_copy.hpp"

#include <gtest/gtest.h>
#include <allocation_counter.hpp>
#include <capture_model.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>
#include <vyr/driver/host_call.hpp>

// Readable failure messages for results.
namespace vyr::driver {
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to stand in a namespace
// associated with the result type and not in the unnamed one below.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  // The error is handled first because the value may be read only when there is one. The constexpr
  // branch keeps the range fields out of the instantiation for Result<void>, which has no value to
  // print.
  if (!result) {
    *out << result.error();
  } else if constexpr (std::is_same_v<T, ByteRange>) {
    *out << '[' << result->start << ", " << result->end << ')';
  } else {
    *out << "success";
  }
}
}  // namespace vyr::driver

namespace {

using vyr::driver::BlockCopier;
using vyr::driver::ByteRange;
using vyr::driver::capture_output;
using vyr::driver::DriverError;
using vyr::driver::host_slice_range;
using vyr::driver::HostBuffer;
using vyr::driver::HostDataImage;
using vyr::driver::HostPageRange;
using vyr::driver::invalid_error;
using vyr::driver::PageTable;
using vyr::driver::Result;
using vyr::driver::StoreKind;
using vyr::driver::VectorWidth;
using vyr::package::HostSlice;

// Page offsets and sizes are measured down from here to bring sums to 2^64 and beyond.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// A failed setup ends the whole program: ADD_FAILURE only records the failure, and there would be
// no buffer to return.
HostBuffer create_buffer(std::uint64_t size) {
  auto buffer = HostBuffer::create(size);
  if (!buffer) {
    ADD_FAILURE() << "HostBuffer::create failed: " << buffer.error();
    std::abort();
  }
  // The mapping moves into the returned buffer, so destroying the emptied one inside the result
  // unmaps nothing.
  return std::move(*buffer);
}

// A slice is accepted when page_offset + size stays within its page, and the range is then the
// page's own offset plus the slice. Page 1 starts at 32 and has 16 bytes: offset 4 with size 12
// gives [36, 48), while size 13 would need 17 bytes and is refused. Where the page itself lies is
// not judged here: on page 9 the sums saturate, so offset 4 and size 8 give [MAX - 4, MAX).
TEST(HostSliceRange, ResolvesOrRefusesEachSlice) {
  const PageTable pages{
      {1, HostPageRange{32, 16}},
      // A page placed at the very top of the address space: the sums must not wrap around.
      {9, HostPageRange{MAX - 8, 16}},
      // 26 is "1a" in hexadecimal: the page numbers of the errors are decimal.
      {26, HostPageRange{100, 8}},
  };
  const struct {
    HostSlice slice;
    Result<ByteRange> expected;
  } cases[] = {
      {HostSlice{.page = 1, .page_offset = 4, .file_offset = 0, .size = 12},
       ByteRange{36, 48}},  // ends exactly at the end of the page
      {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16}, ByteRange{32, 48}},
      {HostSlice{.page = 1, .page_offset = 16, .file_offset = 0, .size = 0},
       ByteRange{48, 48}},  // empty, at the end of the page
      {HostSlice{.page = 1, .page_offset = 0, .file_offset = MAX, .size = 1},
       ByteRange{32, 33}},  // the file offset plays no part
      {HostSlice{.page = 1, .page_offset = 4, .file_offset = 0, .size = 13},
       std::unexpected(invalid_error("host slice exceeds page 1"))},
      {HostSlice{.page = 1, .page_offset = 17, .file_offset = 0, .size = 0},
       std::unexpected(invalid_error("host slice exceeds page 1"))},
      {HostSlice{.page = 1, .page_offset = MAX, .file_offset = 0, .size = 2},
       std::unexpected(invalid_error("host slice exceeds page 1"))},
      {HostSlice{.page = 1, .page_offset = 2, .file_offset = 0, .size = MAX},
       std::unexpected(invalid_error("host slice exceeds page 1"))},
      {HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 1},
       std::unexpected(invalid_error("missing host page 2"))},
      {HostSlice{.page = 0, .page_offset = 0, .file_offset = 0, .size = 0},
       std::unexpected(invalid_error("missing host page 0"))},
      {HostSlice{.page = 0xffffffff, .page_offset = 0, .file_offset = 0, .size = 0},
       std::unexpected(invalid_error("missing host page 4294967295"))},
      {HostSlice{.page = 9, .page_offset = 0, .file_offset = 0, .size = 4},
       ByteRange{MAX - 8, MAX - 4}},
      {HostSlice{.page = 9, .page_offset = 4, .file_offset = 0, .size = 8},
       ByteRange{MAX - 4, MAX}},  // end saturates instead of wrapping
      {HostSlice{.page = 9, .page_offset = 10, .file_offset = 0, .size = 6}, ByteRange{MAX, MAX}},
      {HostSlice{.page = 9, .page_offset = 0, .file_offset = 0, .size = 17},
       std::unexpected(invalid_error("host slice exceeds page 9"))},
      {HostSlice{.page = 26, .page_offset = 0, .file_offset = 0, .size = 8}, ByteRange{100, 108}},
      {HostSlice{.page = 26, .page_offset = 4, .file_offset = 0, .size = 5},
       std::unexpected(invalid_error("host slice exceeds page 26"))},
      {HostSlice{.page = 10, .page_offset = 0, .file_offset = 0, .size = 0},
       std::unexpected(invalid_error("missing host page 10"))},
      {HostSlice{.page = 27, .page_offset = 0, .file_offset = 0, .size = 0},
       std::unexpected(invalid_error("missing host page 27"))},
  };
  // Slices have no name in this table, so the trace gives the fields that decide the result.
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "page " << input.page << " page_offset " << input.page_offset
                                    << " size " << input.size);
    // Compares whole results, which makes the wording of an error part of what is checked.
    EXPECT_EQ(host_slice_range(pages, input), expected);
  }
  // Even an empty slice needs its page to exist.
  EXPECT_EQ(host_slice_range(PageTable{},
                             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 0}),
            Result<ByteRange>(std::unexpected(invalid_error("missing host page 1"))));
}

// Errors carry a text with the page number, so the promise of no allocation covers accepted slices
// only.
TEST(HostSliceRange, AllocatesNothingOnSuccess) {
  // The table is filled before the counter starts, so its own memory is not counted.
  const PageTable pages{{1, HostPageRange{32, 16}}, {2, HostPageRange{48, 16}}};
  const vyr::test::AllocationCounter allocations;
  // Each slice ends exactly at the end of page 2, from 16 bytes at offset 0 down to an empty one
  // at offset 16.
  for (std::uint64_t offset = 0; offset <= 16; ++offset) {
    ASSERT_TRUE(
        host_slice_range(
            pages,
            HostSlice{.page = 2, .page_offset = offset, .file_offset = 0, .size = 16 - offset})
            .has_value());
  }
  EXPECT_EQ(allocations.count(), 0U);
}

// A 128-byte staging buffer with host page 1 at offset 32, 64 bytes long; slices A and B share
// staging bytes 40 to 43 and land at image offsets 4 and 0.
class CaptureOutput : public testing::Test {
 protected:
  // The offset counts from the start of the staging buffer, not of the page: page 1 starts at 32,
  // so its page offset 8 is staged at 40. Nothing checks the bounds, so the caller must keep
  // offset plus the number of values within 128.
  void stage(std::uint64_t offset, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), storage.bytes_mut().begin() + offset);
  }

  // GoogleTest builds a new fixture for each test, so bytes staged or pages added by one test are
  // not seen by another.
  HostBuffer storage = create_buffer(128);
  PageTable pages{{1, HostPageRange{32, 64}}};
  HostSlice a{.page = 1, .page_offset = 8, .file_offset = 4, .size = 4};
  HostSlice b{.page = 1, .page_offset = 8, .file_offset = 0, .size = 4};
  // Eight bytes are just enough for both slices, since A ends at 4 + 4. Capturing does not enlarge
  // the image: a slice past its end is refused.
  HostDataImage output{std::vector<std::uint8_t>(8, 0), 0};
};

// Two batches read the same staging bytes one after the other, which works only because the first
// has been copied out before the bytes are staged again.
TEST_F(CaptureOutput, BatchesAddUpInOneImageAndCount) {
  const HostSlice both[] = {a, b};
  // Ties the image size of the fixture to what host_data_size asks for.
  EXPECT_EQ(vyr::driver::host_data_size(both), 8U);

  stage(40, {1, 2, 3, 4});
  ASSERT_TRUE(capture_output(storage, pages, {&a, 1}, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 1U);

  // The device reuses the staging bytes for the next batch; A's bytes stay in the image.
  stage(40, {5, 6, 7, 8});
  ASSERT_TRUE(capture_output(storage, pages, {&b, 1}, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 2U);

  // An empty batch succeeds and changes neither the bytes nor the count.
  ASSERT_TRUE(capture_output(storage, pages, {}, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 2U);
}

// With A moved to page offset 16 its bytes lie at staging 48, clear of B at 40, so one batch can
// hold both. The image must equal the one from two batches.
TEST_F(CaptureOutput, OneBatchOfTwoSlicesGivesTheSameImage) {
  const HostSlice a_moved{.page = 1, .page_offset = 16, .file_offset = 4, .size = 4};  // A at 16
  stage(48, {1, 2, 3, 4});
  stage(40, {5, 6, 7, 8});
  const HostSlice batch[] = {a_moved, b};
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 2U);
}

// The first slice already fails, so the image has to stay as it was.
TEST_F(CaptureOutput, MissingPageFailsBeforeAnythingIsCopied) {
  stage(40, {1, 2, 3, 4});
  // Starting from a count other than 0 lets a reset show as well as an increase.
  output.capture_count = 5;
  const HostSlice batch[] = {a, b};
  EXPECT_EQ(capture_output(storage, PageTable{}, batch, output),
            Result<void>(std::unexpected(invalid_error("missing host page 1"))));
  EXPECT_EQ(output.bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(output.capture_count, 5U);
}

// Offsets equal to the page size (64) or to the image size (8) are still in bounds when the size
// is 0. The staged nines would be visible in the zero image if any byte were copied. Each empty
// slice adds one to the count.
TEST_F(CaptureOutput, EmptySlicesCopyNothingAndCount) {
  stage(32, {9, 9, 9, 9});
  const HostSlice batch[] = {
      // At the end of its page, at the end of the image, inside both.
      HostSlice{.page = 1, .page_offset = 64, .file_offset = 0, .size = 0},
      HostSlice{.page = 1, .page_offset = 0, .file_offset = 8, .size = 0},
      HostSlice{.page = 1, .page_offset = 0, .file_offset = 3, .size = 0},
  };
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(output.capture_count, 3U);
}

// Slices are copied in the order of the batch. The first puts 1, 2, 3, 4 at image bytes 1 to 4,
// then the second overwrites bytes 3 and 4 with 5 and 6. Copying them in another order would
// change the image.
TEST_F(CaptureOutput, LaterSliceWinsWhereDestinationsOverlap) {
  stage(32, {1, 2, 3, 4, 5, 6});
  const HostSlice batch[] = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 1, .size = 4},
                             HostSlice{.page = 1, .page_offset = 4, .file_offset = 3, .size = 2}};
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{0, 1, 2, 5, 6, 0, 0, 0}));
}

// Slices are checked and copied one at a time, so an error leaves the work of the earlier slices
// in place. For each slice the page is checked first, then the staging buffer, then the image; the
// cases that break two bounds at once fix that order.
TEST_F(CaptureOutput, RefusedSliceEndsTheCaptureAndKeepsTheSlicesBefore) {
  // The page may be larger than what the buffer holds, because only the slice is measured: 8 bytes
  // from 120 end at 128 and pass, 9 bytes end at 129 and fail. An empty slice at page offset 9
  // starts at 129 and fails too.
  pages.emplace(3, HostPageRange{120, 64});      // runs 56 bytes past the staging buffer
  pages.emplace(4, HostPageRange{MAX - 2, 64});  // beyond the address space
  pages.emplace(5, HostPageRange{124, 4});       // ends exactly at the end of the buffer
  stage(32, {1, 2, 3, 4});
  stage(124, {7, 7, 7, 7});
  pages.emplace(26, HostPageRange{0, 16});  // "1a" in hexadecimal
  // Copied before the refused slice; its bytes 1 and 2 must survive the error.
  const HostSlice first{.page = 1, .page_offset = 0, .file_offset = 0, .size = 2};
  // Valid by itself, and would write 3 and 4 to image bytes 2 and 3. Those staying 0xee proves
  // that the capture stopped at the error.
  const HostSlice after{.page = 1, .page_offset = 2, .file_offset = 2, .size = 2};
  const struct {
    const char* name;
    HostSlice refused;
    const char* text;  // null: accepted
  } cases[] = {
      {"missing page", HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 1},
       "missing host page 2"},
      {"missing page 10", HostSlice{.page = 10, .page_offset = 0, .file_offset = 0, .size = 1},
       "missing host page 10"},
      {"past its page", HostSlice{.page = 1, .page_offset = 60, .file_offset = 0, .size = 5},
       "host slice exceeds page 1"},
      {"past page 26", HostSlice{.page = 26, .page_offset = 8, .file_offset = 0, .size = 9},
       "host slice exceeds page 26"},
      {"page_offset + size past 64 bits",
       HostSlice{.page = 1, .page_offset = MAX, .file_offset = 0, .size = 1},
       "host slice exceeds page 1"},
      {"page past the buffer", HostSlice{.page = 3, .page_offset = 0, .file_offset = 0, .size = 9},
       "host slice exceeds staging buffer"},
      {"empty, page past the buffer",
       HostSlice{.page = 3, .page_offset = 9, .file_offset = 0, .size = 0},
       "host slice exceeds staging buffer"},
      {"page past the address space",
       HostSlice{.page = 4, .page_offset = 0, .file_offset = 0, .size = 8},
       "host slice exceeds staging buffer"},
      {"past the image", HostSlice{.page = 1, .page_offset = 0, .file_offset = 5, .size = 4},
       "host slice exceeds host data image"},
      {"empty, past the image", HostSlice{.page = 1, .page_offset = 0, .file_offset = 9, .size = 0},
       "host slice exceeds host data image"},
      {"longer than the image", HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 9},
       "host slice exceeds host data image"},
      {"file_offset + size past 64 bits",
       HostSlice{.page = 1, .page_offset = 0, .file_offset = MAX, .size = 2},
       "host slice exceeds host data image"},
      {"page error before the image",
       HostSlice{.page = 1, .page_offset = 60, .file_offset = 100, .size = 5},
       "host slice exceeds page 1"},
      {"buffer before the image",
       HostSlice{.page = 3, .page_offset = 0, .file_offset = 100, .size = 9},
       "host slice exceeds staging buffer"},
      {"page at the end of the buffer",
       HostSlice{.page = 5, .page_offset = 0, .file_offset = 4, .size = 4}, nullptr},
      {"page past the buffer, slice inside it",
       HostSlice{.page = 3, .page_offset = 0, .file_offset = 0, .size = 8}, nullptr},
  };
  for (const auto& [name, refused, text] : cases) {
    SCOPED_TRACE(name);
    // The fill value 0xee differs from the staged bytes and from 0, so an untouched byte cannot be
    // mistaken for a copied or cleared one.
    HostDataImage image{std::vector<std::uint8_t>(8, 0xee), 10};
    const HostSlice batch[] = {first, refused, after};
    const Result<void> result = capture_output(storage, pages, batch, image);
    // An accepted case counts all three slices: 10 + 3 = 13.
    if (text == nullptr) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(image.capture_count, 13U);
      continue;
    }
    EXPECT_EQ(result, Result<void>(std::unexpected(invalid_error(text))));
    EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 2, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}));
    // Only the slice before the refused one was counted: 10 + 1.
    EXPECT_EQ(image.capture_count, 11U);
  }
}

// The 64 pages of 1024 bytes fill the 65536-byte buffer exactly, and each is cut into 16 slices of
// 64 bytes. Scratch memory kept for each batch or each slice would show in the count.
TEST(CaptureOutputAllocations, NoneOnSuccess) {
  HostBuffer storage = create_buffer(1 << 16);
  PageTable pages;
  std::vector<HostSlice> slices;
  for (std::uint32_t page = 0; page < 64; ++page) {
    pages.emplace(page, HostPageRange{page * 1024ULL, 1024});
    for (std::uint64_t part = 0; part < 16; ++part) {
      // File offsets follow the staging layout: part 2 of page 1 lands at (16 + 2) * 64 = 1152,
      // which is also its place in the buffer.
      slices.push_back(HostSlice{.page = page,
                                 .page_offset = part * 64,
                                 .file_offset = (page * 16 + part) * 64,
                                 .size = 64});
    }
  }
  HostDataImage image{std::vector<std::uint8_t>(vyr::driver::host_data_size(slices)), 0};
  // Buffer, page table, slices and image all exist by now, so only the two captures are counted.
  const vyr::test::AllocationCounter allocations;
  ASSERT_TRUE(capture_output(storage, pages, slices, image).has_value());
  ASSERT_TRUE(capture_output(storage, pages, {}, image).has_value());
  EXPECT_EQ(allocations.count(), 0U);
  EXPECT_EQ(image.capture_count, slices.size());
}

// Slices on both sides of the size from which the copy streams, with source and destination
// alignments that match and that do not, against the byte-by-byte model: one slice just short of
// it alone, which is copied with cached stores, and a batch of slices that add up to far more,
// which streams.
TEST(CaptureOutputModel, LargeSlicesOnBothSidesOfTheStreamingSize) {
  // Read from the copier in use, so the sizes below follow its threshold wherever the test runs.
  const std::uint64_t STREAMING = vyr::driver::block_copier().streaming_min_bytes;
  // Leaves 49152 bytes beyond the threshold on each page. The longest slice needs 63 + 16384 + 64
  // + 7 = 16518 of them, offset included.
  const std::uint64_t PAGE_SIZE = STREAMING + 3 * 16384;
  HostBuffer storage = create_buffer(2 * PAGE_SIZE);
  std::mt19937_64 random(5);
  // Random contents make a byte copied from the wrong place very likely to differ; the fixed seed
  // keeps them the same from run to run.
  for (std::uint8_t& byte : storage.bytes_mut()) {
    byte = static_cast<std::uint8_t>(random());
  }
  // Model and capture use different table types, so both are filled from the same entries.
  const vyr::test::ModelPages model_pages{{3, HostPageRange{0, PAGE_SIZE}},
                                          {26, HostPageRange{PAGE_SIZE, PAGE_SIZE}}};
  const PageTable pages(model_pages.begin(), model_pages.end());
  using Slices = std::vector<std::array<std::uint64_t, 4>>;  // page, page offset, gap, size
  // The first batch adds up to one byte less than the threshold. In the second the first slice
  // alone reaches it, so even the 100-byte slice at the end belongs to a batch that streams.
  for (const Slices& batch :
       {Slices{{3, 1, 16, STREAMING - 1}}, Slices{{3, 0, 0, STREAMING},
                                                  {3, 1, 16, STREAMING - 1},
                                                  {26, 63, 5, STREAMING + 16384 + 64 + 7},
                                                  {26, 17, 48, STREAMING + 5},
                                                  {26, 40, 1, 100}}}) {
    std::vector<HostSlice> slices;
    std::uint64_t file_offset = 0;
    for (const auto& [page, page_offset, gap, size] : batch) {
      // The gap shifts the alignment of the destination and leaves bytes that no slice may touch.
      file_offset += gap;
      slices.push_back(HostSlice{.page = static_cast<std::uint32_t>(page),
                                 .page_offset = page_offset,
                                 .file_offset = file_offset,
                                 .size = size});
      file_offset += size;
    }
    // The 64 extra bytes after the last slice keep 0xee unless a copy runs past its end.
    vyr::test::ModelCapture model{std::vector<std::uint8_t>(file_offset + 64, 0xee), 0, {}};
    // The image has to be copied from the model before the next statement moves the model away.
    HostDataImage image{model.image, 0};
    model = vyr::test::model_capture(storage.bytes(), model_pages, slices, std::move(model));
    // All slices are meant to be in bounds, so an error here points to the test's own layout.
    ASSERT_FALSE(model.error.has_value());
    ASSERT_TRUE(capture_output(storage, pages, slices, image).has_value());
    EXPECT_TRUE(image.bytes == model.image);  // not printed: tens of MiB
    EXPECT_EQ(image.capture_count, slices.size());
  }
}

// Copies that count their calls and then copy with the SSE2 block copy of their kind.
struct KernelCalls {
  int cached = 0;
  int streaming = 0;
};
// The copies are handed over as plain functions, which cannot carry a counter of their own. The
// counts are therefore global, and a test has to clear them before each capture it measures.
KernelCalls kernel_calls;

// SSE2 belongs to every x86-64 CPU, so this copy needs no check for support, unlike the wider
// ones.
void counted_cached(std::uint8_t* to, const std::uint8_t* from, std::size_t size) noexcept {
  ++kernel_calls.cached;
  vyr::driver::copy_kernel(VectorWidth::sse2, StoreKind::cached)(to, from, size);
}
void counted_streaming(std::uint8_t* to, const std::uint8_t* from, std::size_t size) noexcept {
  ++kernel_calls.streaming;
  vyr::driver::copy_kernel(VectorWidth::sse2, StoreKind::streaming)(to, from, size);
}

// Which copy each slice takes: none up to 128 bytes (those are copied inline), the streaming one
// for a slice of a page or more in a batch whose slices add up to the streaming size, the cached
// one for all others.
TEST(CaptureOutputModel, StreamsLongSlicesOfLargeBatchesOnly) {
  // A low threshold chosen by the test lets a few pages cross it and keeps the expected counts the
  // same on each machine.
  constexpr std::uint64_t STREAMING = 10000;
  const BlockCopier counted{counted_cached, counted_streaming, STREAMING};
  constexpr std::uint64_t STAGING = 64 << 10;
  HostBuffer storage = create_buffer(STAGING);
  std::mt19937_64 random(11);
  for (std::uint8_t& byte : storage.bytes_mut()) {
    byte = static_cast<std::uint8_t>(random());
  }
  const vyr::test::ModelPages model_pages{{1, HostPageRange{0, STAGING}}};
  const PageTable pages(model_pages.begin(), model_pages.end());
  const struct {
    const char* name;
    // Sizes of the slices in one batch. The sum is compared with the threshold and each slice with
    // a page: three of 4095 add up to 12285, yet all stay cached. In 128, 9999, 128 the inline
    // slices count towards the sum of 10255, without which 9999 would not stream.
    std::vector<std::uint64_t> sizes;
    int cached;
    int streaming;
  } cases[] = {
      {"one page, a small batch", {4096}, 1, 0},
      {"pages adding up past the size", {4096, 4096, 4096}, 0, 3},
      {"exactly the size", {5000, 5000}, 0, 2},
      {"one byte short of it", {4999, 5000}, 2, 0},
      {"slices short of a page", {4095, 4095, 4095}, 3, 0},
      {"short slices", std::vector<std::uint64_t>(200, 64), 0, 0},
      {"short and long mixed", {4096, 128, 129, 6000}, 1, 2},
      {"the largest short slice", {128, 9999, 128}, 0, 1},
  };
  for (const auto& [name, sizes, cached, streaming] : cases) {
    SCOPED_TRACE(name);
    std::vector<HostSlice> slices;
    std::uint64_t offset = 0;
    for (const std::uint64_t size : sizes) {
      // Source and destination one byte apart in their alignment, and apart from each other.
      slices.push_back(HostSlice{.page = 1,
                                 .page_offset = offset + 3,
                                 .file_offset = offset + 2 * (offset % 64) + 4,
                                 .size = size});
      // Only the size is added here, so the page offset of the next slice follows directly on the
      // bytes of this one.
      offset += size;
    }
    // Destinations are shifted by at most 2 * 63 + 4 = 130 bytes, for which three times the total
    // size leaves ample room.
    vyr::test::ModelCapture model{std::vector<std::uint8_t>(3 * offset + 64, 0xee), 0, {}};
    HostDataImage image{model.image, 0};
    model = vyr::test::model_capture(storage.bytes(), model_pages, slices, std::move(model));
    ASSERT_FALSE(model.error.has_value());
    // Cleared right before the capture, so that the counts belong to this case alone.
    kernel_calls = {};
    ASSERT_TRUE(
        vyr::driver::capture_output_with(counted, storage, pages, slices, image).has_value());
    // The right number of calls is not enough: the bytes must match the model too, including those
    // copied inline.
    EXPECT_EQ(image.bytes, model.image);
    EXPECT_EQ(kernel_calls.cached, cached);
    EXPECT_EQ(kernel_calls.streaming, streaming);
  }
}

// Capture with every block copy that the CPU has, forced, at every alignment of source and
// destination against a cache line and with streaming from the first byte on, against the model.
TEST(CaptureOutputModel, EveryBlockCopyAtEveryAlignment) {
  // One run of slices needs less than 10 KiB, so 16 KiB hold it at each source offset tried.
  constexpr std::uint64_t STAGING = 16 << 10;
  HostBuffer storage = create_buffer(STAGING);
  std::mt19937_64 random(13);
  for (std::uint8_t& byte : storage.bytes_mut()) {
    byte = static_cast<std::uint8_t>(random());
  }
  // The buffer starts on a page boundary and this page 64 bytes later, so the page offset of a
  // slice is also its offset within a cache line. Without a multiple of 64 here that would not
  // hold.
  const vyr::test::ModelPages model_pages{{7, HostPageRange{64, STAGING - 64}}};
  const PageTable pages(model_pages.begin(), model_pages.end());
  for (const VectorWidth width : {VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512}) {
    // Running a copy whose instructions the CPU lacks would end the test program, so support is
    // asked for before the copy is used.
    if (!vyr::driver::vector_width_supported(width)) {
      continue;  // the block copy tests report it skipped
    }
    for (const StoreKind stores : {StoreKind::cached, StoreKind::streaming}) {
      // The same copy fills both places and the threshold is 0, so whichever way a slice is sent,
      // it meets the copy under test.
      const BlockCopier forced{vyr::driver::copy_kernel(width, stores),
                               vyr::driver::copy_kernel(width, stores), 0};
      // Steps of 3 give 22 source offsets and the steps of 5 below give 13 destination offsets, so
      // 286 pairs for each copy.
      for (std::uint64_t source = 0; source < 64; source += 3) {
        for (std::uint64_t destination = 0; destination < 64; destination += 5) {
          SCOPED_TRACE(testing::Message() << "width " << static_cast<int>(width) << " source "
                                          << source << " destination " << destination);
          std::vector<HostSlice> slices;
          std::uint64_t page_offset = source;
          std::uint64_t file_offset = destination;
          // All sizes are above 128, since shorter slices are copied inline and would never reach
          // the forced copy. They include one just past that limit, a whole page, and a page with
          // 71 bytes more for the remainders.
          for (const std::uint64_t size : {129U, 4096U, 1000U, 4096U + 64 + 7, 200U}) {
            slices.push_back(HostSlice{
                .page = 7, .page_offset = page_offset, .file_offset = file_offset, .size = size});
            // The source moves on by one byte more than the slice and the destination by three, so
            // the alignment between the two shifts by 2 with each slice. The skipped image bytes
            // must keep 0xee.
            page_offset += size + 1;
            file_offset += size + 3;
          }
          vyr::test::ModelCapture model{std::vector<std::uint8_t>(file_offset + 64, 0xee), 0, {}};
          HostDataImage image{model.image, 0};
          model = vyr::test::model_capture(storage.bytes(), model_pages, slices, std::move(model));
          ASSERT_FALSE(model.error.has_value());
          ASSERT_TRUE(
              vyr::driver::capture_output_with(forced, storage, pages, slices, image).has_value());
          ASSERT_EQ(image.bytes, model.image);
          ASSERT_EQ(image.capture_count, slices.size());
        }
      }
    }
  }
}

// Randomized comparison with the model of the test support, which checks bounds in 128-bit
// arithmetic and copies byte by byte. Values cluster around the edges (page ends, buffer end,
// image end, 2^64).
class EdgeValues {
 public:
  explicit EdgeValues(std::uint64_t seed) : random(seed) {}

  // The bound is included: below(2) gives 0, 1 or 2.
  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
  }
  // Near `edge` (a little below or above it), at the top of 64 bits, or anywhere.
  std::uint64_t around(std::uint64_t edge) {
    // Six equally likely draws: one at the very top, one anywhere, one just above the edge, and
    // the remaining three at the edge or up to 2 below it.
    switch (below(5)) {
      case 0: return MAX - below(3);
      case 1: return random();
      case 2: return edge + 1 + below(2);
      // Taking the smaller of both keeps the subtraction from wrapping when the edge is 0 or 1.
      default: return edge - std::min(edge, below(2));
    }
  }
  // A value of at most `fitting`; once in `odds` draws (never for 0) one around that edge.
  std::uint64_t value(std::uint64_t fitting, std::uint64_t odds) {
    // Odds of 6 test below(5) == 0, one draw in six. Even then the value may still fit, because
    // around() lands at or below the edge half of the time, so faults are rarer than the odds
    // suggest.
    return odds != 0 && below(odds - 1) == 0 ? around(fitting) : below(fitting);
  }

  // Open to the tests, which also draw plain random bytes from it, so one seed fixes the whole
  // sequence.
  std::mt19937_64 random;
};

TEST(CaptureOutputModel, AgreesWithByteByByteCopyOnRandomInputs) {
  // Counts results by their error text, or by a name for success, to prove at the end that each
  // kind was reached.
  std::map<std::string, int> outcomes;
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
    EdgeValues values(seed);
    for (int round = 0; round < 1500; ++round) {
      // Rounds without faults, with rare ones and with many.
      const std::uint64_t odds = std::array<std::uint64_t, 3>{0, 48, 6}[values.below(2)];
      // At least 1, because a buffer of size 0 cannot be mapped.
      const std::uint64_t staging_size = 1 + values.below(300);
      HostBuffer storage = create_buffer(staging_size);
      for (std::uint8_t& byte : storage.bytes_mut()) {
        byte = static_cast<std::uint8_t>(values.random());
      }
      vyr::test::ModelPages model_pages;
      PageTable pages;
      std::vector<std::uint32_t> indices;
      // One to five pages, so the list of indices is never empty and the later indices.size() - 1
      // cannot wrap.
      for (std::uint64_t n = 1 + values.below(4); n > 0; --n) {
        const auto index = static_cast<std::uint32_t>(values.below(5));
        const std::uint64_t offset = values.value(staging_size, odds);
        // The size is drawn from what remains after the offset. For a buffer of 100 and an offset
        // of 103 the inner minimum makes that 0 instead of a wrapped, huge number.
        HostPageRange range{offset,
                            values.value(staging_size - std::min(offset, staging_size), odds)};
        // Compares without forming the sum, which could wrap. An offset of MAX - 1 with size 5 is
        // cut to size 1.
        if (range.offset > MAX - range.size) {  // page table entries stay below 2^64
          range.size = MAX - range.offset;
        }
        // A number drawn twice replaces the earlier range in both tables, which keeps them equal.
        // It then stands twice in the list below and is merely picked more often.
        model_pages.insert_or_assign(index, range);
        pages.insert_or_assign(index, range);
        indices.push_back(index);
      }
      vyr::test::ModelCapture model{std::vector<std::uint8_t>(values.below(200)), 0, std::nullopt};
      for (std::uint8_t& byte : model.image) {
        byte = static_cast<std::uint8_t>(values.random());
      }
      // A random starting count shows that captures add to it and do not set it.
      model.count = values.below(3);
      HostDataImage image{model.image, model.count};

      // Two batches into the same image, as the road of a call's outputs does.
      for (int batch = 0; batch < 2 && !model.error; ++batch) {
        std::vector<HostSlice> slices;
        for (std::uint64_t n = values.below(8); n > 0; --n) {
          // Mostly picks a page that exists. The rare other draw goes up to 6, a number the tables
          // never hold, which brings in missing pages.
          const auto index = odds != 0 && values.below(odds - 1) == 0
                                 ? static_cast<std::uint32_t>(values.below(6))
                                 : indices[values.below(indices.size() - 1)];
          const auto page = model_pages.find(index);
          // A missing page has no size, so 64 stands in for it, and large pages are capped at 300
          // to keep most slices short.
          const std::uint64_t page_size =
              std::min<std::uint64_t>(page == model_pages.end() ? 64 : page->second.size, 300);
          const std::uint64_t page_offset = values.value(page_size, odds);
          const std::uint64_t size =
              values.value(page_size - std::min(page_offset, page_size), odds);
          const std::uint64_t image_size = model.image.size();
          // Drawn after the size, so that the slice fits where it can: an image of 50 bytes and a
          // size of 20 allow offsets up to 30. A slice longer than the image leaves 0 as the
          // fitting offset and cannot fit at all.
          const std::uint64_t file_offset =
              values.value(image_size - std::min(size, image_size), odds);
          slices.push_back(HostSlice{
              .page = index, .page_offset = page_offset, .file_offset = file_offset, .size = size});
          // Each slice is also resolved alone, so a wrong range shows up here and not only as
          // wrong bytes after the copy.
          const vyr::test::ModelRange range =
              vyr::test::model_slice_range(model_pages, slices.back());
          EXPECT_EQ(host_slice_range(pages, slices.back()),
                    range.range ? Result<ByteRange>(*range.range)
                                : Result<ByteRange>(std::unexpected(invalid_error(range.error))));
        }
        // The model goes in and comes back with its image and count, so the second batch continues
        // from the first, as the image of the capture does.
        model = vyr::test::model_capture(storage.bytes(), model_pages, slices, std::move(model));
        const Result<void> result = capture_output(storage, pages, slices, image);
        if (model.error) {
          EXPECT_EQ(result, Result<void>(std::unexpected(invalid_error(*model.error))));
          // An error also ends the loop over the batches, so a round adds at most one error to the
          // tally.
          ++outcomes[*model.error];
        } else {
          EXPECT_TRUE(result.has_value()) << result.error();
          ++outcomes[slices.empty() ? "empty batch" : "captured"];
        }
        // Checked after errors too, because the slices before the refused one must have been
        // copied and counted in both.
        ASSERT_EQ(image.bytes, model.image) << "seed " << seed << " round " << round;
        ASSERT_EQ(image.capture_count, model.count) << "seed " << seed << " round " << round;
      }
    }
  }
  // The inputs reach every outcome often enough to mean something.
  for (const char* outcome :
       {"captured", "empty batch", "host slice exceeds page ", "missing host page ",
        "host slice exceeds staging buffer", "host slice exceeds host data image"}) {
    int seen = 0;
    for (const auto& [text, count] : outcomes) {
      // Matching by prefix adds up the page errors, whose texts end in different page numbers.
      seen += text.starts_with(outcome) ? count : 0;
    }
    // Fewer than 100 would mean that the random values hardly reach this outcome, and that
    // agreement with the model says little about it.
    EXPECT_GE(seen, 100) << outcome;
  }
}

}  // namespace
