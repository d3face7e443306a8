#include "host_staging.hpp"

#include <gtest/gtest.h>
#include <allocation_counter.hpp>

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
template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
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
using vyr::package::HostSlice;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

HostBuffer create_buffer(std::uint64_t size) {
  auto buffer = HostBuffer::create(size);
  if (!buffer) {
    ADD_FAILURE() << "HostBuffer::create failed: " << buffer.error();
    std::abort();
  }
  return std::move(*buffer);
}

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t file_offset,
                std::uint64_t size) {
  return HostSlice{page, page_offset, file_offset, size};
}

TEST(HostSliceRange, ResolvesOrRefusesEachSlice) {
  const PageTable pages{
      {1, HostPageRange{32, 16}},
      // A page placed at the very top of the address space: the sums must not wrap around.
      {9, HostPageRange{MAX - 8, 16}},
  };
  const struct {
    HostSlice slice;
    Result<ByteRange> expected;
  } cases[] = {
      {slice(1, 4, 0, 12), ByteRange{36, 48}},  // ends exactly at the end of the page
      {slice(1, 0, 0, 16), ByteRange{32, 48}},
      {slice(1, 16, 0, 0), ByteRange{48, 48}},   // empty, at the end of the page
      {slice(1, 0, MAX, 1), ByteRange{32, 33}},  // the file offset plays no part
      {slice(1, 4, 0, 13), std::unexpected(invalid_error("host slice exceeds page 1"))},
      {slice(1, 17, 0, 0), std::unexpected(invalid_error("host slice exceeds page 1"))},
      {slice(1, MAX, 0, 2), std::unexpected(invalid_error("host slice exceeds page 1"))},
      {slice(1, 2, 0, MAX), std::unexpected(invalid_error("host slice exceeds page 1"))},
      {slice(2, 0, 0, 1), std::unexpected(invalid_error("missing host page 2"))},
      {slice(0, 0, 0, 0), std::unexpected(invalid_error("missing host page 0"))},
      {slice(0xffffffff, 0, 0, 0), std::unexpected(invalid_error("missing host page 4294967295"))},
      {slice(9, 0, 0, 4), ByteRange{MAX - 8, MAX - 4}},
      {slice(9, 4, 0, 8), ByteRange{MAX - 4, MAX}},  // end saturates instead of wrapping
      {slice(9, 10, 0, 6), ByteRange{MAX, MAX}},
      {slice(9, 0, 0, 17), std::unexpected(invalid_error("host slice exceeds page 9"))},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::Message() << "page " << input.page << " page_offset " << input.page_offset
                                    << " size " << input.size);
    EXPECT_EQ(host_slice_range(pages, input), expected);
  }
  EXPECT_EQ(host_slice_range(PageTable{}, slice(1, 0, 0, 0)),
            Result<ByteRange>(std::unexpected(invalid_error("missing host page 1"))));
}

TEST(HostSliceRange, AllocatesNothingOnSuccess) {
  const PageTable pages{{1, HostPageRange{32, 16}}, {2, HostPageRange{48, 16}}};
  const vyr::test::AllocationCounter allocations;
  for (std::uint64_t offset = 0; offset <= 16; ++offset) {
    ASSERT_TRUE(host_slice_range(pages, slice(2, offset, 0, 16 - offset)).has_value());
  }
  EXPECT_EQ(allocations.count(), 0U);
}

// A 128-byte staging buffer with host page 1 at offset 32, 64 bytes long; slices A and B share
// staging bytes 40 to 43 and land at image offsets 4 and 0.
class CaptureOutput : public testing::Test {
 protected:
  void stage(std::uint64_t offset, std::initializer_list<std::uint8_t> values) {
    std::copy(values.begin(), values.end(), storage.bytes_mut().begin() + offset);
  }

  HostBuffer storage = create_buffer(128);
  PageTable pages{{1, HostPageRange{32, 64}}};
  HostSlice a = slice(1, 8, 4, 4);
  HostSlice b = slice(1, 8, 0, 4);
  HostDataImage output{std::vector<std::uint8_t>(8, 0), 0};
};

TEST_F(CaptureOutput, BatchesAddUpInOneImageAndCount) {
  const HostSlice both[] = {a, b};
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

  ASSERT_TRUE(capture_output(storage, pages, {}, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 2U);
}

TEST_F(CaptureOutput, OneBatchOfTwoSlicesGivesTheSameImage) {
  HostSlice a_moved = a;
  a_moved.page_offset = 16;
  stage(48, {1, 2, 3, 4});
  stage(40, {5, 6, 7, 8});
  const HostSlice batch[] = {a_moved, b};
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(output.capture_count, 2U);
}

TEST_F(CaptureOutput, MissingPageFailsBeforeAnythingIsCopied) {
  stage(40, {1, 2, 3, 4});
  output.capture_count = 5;
  const HostSlice batch[] = {a, b};
  EXPECT_EQ(capture_output(storage, PageTable{}, batch, output),
            Result<void>(std::unexpected(invalid_error("missing host page 1"))));
  EXPECT_EQ(output.bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(output.capture_count, 5U);
}

TEST_F(CaptureOutput, EmptySlicesCopyNothingAndCount) {
  stage(32, {9, 9, 9, 9});
  const HostSlice batch[] = {
      slice(1, 64, 0, 0),  // at the end of its page
      slice(1, 0, 8, 0),   // at the end of the image
      slice(1, 0, 3, 0),
  };
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(output.capture_count, 3U);
}

TEST_F(CaptureOutput, LaterSliceWinsWhereDestinationsOverlap) {
  stage(32, {1, 2, 3, 4, 5, 6});
  const HostSlice batch[] = {slice(1, 0, 1, 4), slice(1, 4, 3, 2)};
  ASSERT_TRUE(capture_output(storage, pages, batch, output).has_value());
  EXPECT_EQ(output.bytes, (std::vector<std::uint8_t>{0, 1, 2, 5, 6, 0, 0, 0}));
}

TEST_F(CaptureOutput, RefusedSliceEndsTheCaptureAndKeepsTheSlicesBefore) {
  pages.emplace(3, HostPageRange{120, 64});      // runs 56 bytes past the staging buffer
  pages.emplace(4, HostPageRange{MAX - 2, 64});  // beyond the address space
  pages.emplace(5, HostPageRange{124, 4});       // ends exactly at the end of the buffer
  stage(32, {1, 2, 3, 4});
  stage(124, {7, 7, 7, 7});
  const HostSlice first = slice(1, 0, 0, 2);
  const HostSlice after = slice(1, 2, 2, 2);
  const struct {
    const char* name;
    HostSlice refused;
    const char* text;  // null: accepted
  } cases[] = {
      {"missing page", slice(2, 0, 0, 1), "missing host page 2"},
      {"past its page", slice(1, 60, 0, 5), "host slice exceeds page 1"},
      {"page_offset + size past 64 bits", slice(1, MAX, 0, 1), "host slice exceeds page 1"},
      {"page past the buffer", slice(3, 0, 0, 9), "host slice exceeds staging buffer"},
      {"empty, page past the buffer", slice(3, 9, 0, 0), "host slice exceeds staging buffer"},
      {"page past the address space", slice(4, 0, 0, 8), "host slice exceeds staging buffer"},
      {"past the image", slice(1, 0, 5, 4), "host slice exceeds host data image"},
      {"empty, past the image", slice(1, 0, 9, 0), "host slice exceeds host data image"},
      {"file_offset + size past 64 bits", slice(1, 0, MAX, 2),
       "host slice exceeds host data image"},
      {"page error before the image", slice(1, 60, 100, 5), "host slice exceeds page 1"},
      {"buffer before the image", slice(3, 0, 100, 9), "host slice exceeds staging buffer"},
      {"page at the end of the buffer", slice(5, 0, 4, 4), nullptr},
      {"page past the buffer, slice inside it", slice(3, 0, 0, 8), nullptr},
  };
  for (const auto& [name, refused, text] : cases) {
    SCOPED_TRACE(name);
    HostDataImage image{std::vector<std::uint8_t>(8, 0xee), 10};
    const HostSlice batch[] = {first, refused, after};
    const Result<void> result = capture_output(storage, pages, batch, image);
    if (text == nullptr) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(image.capture_count, 13U);
      continue;
    }
    EXPECT_EQ(result, Result<void>(std::unexpected(invalid_error(text))));
    EXPECT_EQ(image.bytes, (std::vector<std::uint8_t>{1, 2, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}));
    EXPECT_EQ(image.capture_count, 11U);
  }
}

TEST(CaptureOutputAllocations, NoneOnSuccess) {
  HostBuffer storage = create_buffer(1 << 16);
  PageTable pages;
  std::vector<HostSlice> slices;
  for (std::uint32_t page = 0; page < 64; ++page) {
    pages.emplace(page, HostPageRange{page * 1024ULL, 1024});
    for (std::uint64_t part = 0; part < 16; ++part) {
      slices.push_back(slice(page, part * 64, (page * 16 + part) * 64, 64));
    }
  }
  HostDataImage image{std::vector<std::uint8_t>(vyr::driver::host_data_size(slices)), 0};
  const vyr::test::AllocationCounter allocations;
  ASSERT_TRUE(capture_output(storage, pages, slices, image).has_value());
  ASSERT_TRUE(capture_output(storage, pages, {}, image).has_value());
  EXPECT_EQ(allocations.count(), 0U);
  EXPECT_EQ(image.capture_count, slices.size());
}

// Randomized comparison with a model that checks bounds in 128-bit arithmetic and copies byte
// by byte. Values cluster around the edges (page ends, buffer end, image end, 2^64).
__extension__ typedef unsigned __int128 Wide;

struct ModelCapture {
  std::vector<std::uint8_t> image;
  std::uint64_t count;
  std::optional<std::string> error;
};

ModelCapture model_capture(std::span<const std::uint8_t> staging,
                           const std::map<std::uint32_t, HostPageRange>& pages,
                           std::span<const HostSlice> slices, ModelCapture state) {
  for (const HostSlice& s : slices) {
    const auto page = pages.find(s.page);
    if (page == pages.end()) {
      state.error = "missing host page " + std::to_string(s.page);
      return state;
    }
    if (Wide{s.page_offset} + s.size > page->second.size) {
      state.error = "host slice exceeds page " + std::to_string(s.page);
      return state;
    }
    const Wide source = Wide{page->second.offset} + s.page_offset;
    if (source + s.size > staging.size()) {
      state.error = "host slice exceeds staging buffer";
      return state;
    }
    if (Wide{s.file_offset} + s.size > state.image.size()) {
      state.error = "host slice exceeds host data image";
      return state;
    }
    for (std::uint64_t i = 0; i < s.size; ++i) {
      state.image[s.file_offset + i] = staging[static_cast<std::size_t>(source) + i];
    }
    ++state.count;
  }
  return state;
}

class EdgeValues {
 public:
  explicit EdgeValues(std::uint64_t seed) : random(seed) {}

  std::uint64_t below(std::uint64_t bound) {
    return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
  }
  // Near `edge` (a little below or above it), at the top of 64 bits, or anywhere.
  std::uint64_t around(std::uint64_t edge) {
    switch (below(5)) {
      case 0: return MAX - below(3);
      case 1: return random();
      case 2: return edge + 1 + below(2);
      default: return edge - std::min(edge, below(2));
    }
  }
  // A value of at most `fitting`; once in `odds` draws (never for 0) one around that edge.
  std::uint64_t value(std::uint64_t fitting, std::uint64_t odds) {
    return odds != 0 && below(odds - 1) == 0 ? around(fitting) : below(fitting);
  }

  std::mt19937_64 random;
};

TEST(CaptureOutputModel, AgreesWithByteByByteCopyOnRandomInputs) {
  std::map<std::string, int> outcomes;
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
    EdgeValues values(seed);
    for (int round = 0; round < 1500; ++round) {
      // Rounds without faults, with rare ones and with many.
      const std::uint64_t odds = std::array<std::uint64_t, 3>{0, 48, 6}[values.below(2)];
      const std::uint64_t staging_size = 1 + values.below(300);
      HostBuffer storage = create_buffer(staging_size);
      for (std::uint8_t& byte : storage.bytes_mut()) {
        byte = static_cast<std::uint8_t>(values.random());
      }
      std::map<std::uint32_t, HostPageRange> model_pages;
      PageTable pages;
      std::vector<std::uint32_t> indices;
      for (std::uint64_t n = 1 + values.below(4); n > 0; --n) {
        const auto index = static_cast<std::uint32_t>(values.below(5));
        const std::uint64_t offset = values.value(staging_size, odds);
        HostPageRange range{offset,
                            values.value(staging_size - std::min(offset, staging_size), odds)};
        if (range.offset > MAX - range.size) {  // page table entries stay below 2^64
          range.size = MAX - range.offset;
        }
        model_pages.insert_or_assign(index, range);
        pages.insert_or_assign(index, range);
        indices.push_back(index);
      }
      ModelCapture model{std::vector<std::uint8_t>(values.below(200)), 0, std::nullopt};
      for (std::uint8_t& byte : model.image) {
        byte = static_cast<std::uint8_t>(values.random());
      }
      model.count = values.below(3);
      HostDataImage image{model.image, model.count};

      // Two batches into the same image, as the road of a call's outputs does.
      for (int batch = 0; batch < 2 && !model.error; ++batch) {
        std::vector<HostSlice> slices;
        for (std::uint64_t n = values.below(8); n > 0; --n) {
          HostSlice s{};
          s.page = odds != 0 && values.below(odds - 1) == 0
                       ? static_cast<std::uint32_t>(values.below(6))
                       : indices[values.below(indices.size() - 1)];
          const auto page = model_pages.find(s.page);
          const std::uint64_t page_size =
              std::min<std::uint64_t>(page == model_pages.end() ? 64 : page->second.size, 300);
          s.page_offset = values.value(page_size, odds);
          s.size = values.value(page_size - std::min(s.page_offset, page_size), odds);
          const std::uint64_t image_size = model.image.size();
          s.file_offset = values.value(image_size - std::min(s.size, image_size), odds);
          slices.push_back(s);
        }
        model = model_capture(storage.bytes(), model_pages, slices, std::move(model));
        const Result<void> result = capture_output(storage, pages, slices, image);
        if (model.error) {
          EXPECT_EQ(result, Result<void>(std::unexpected(invalid_error(*model.error))));
          ++outcomes[*model.error];
        } else {
          EXPECT_TRUE(result.has_value()) << result.error();
          ++outcomes[slices.empty() ? "empty batch" : "captured"];
        }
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
      seen += text.starts_with(outcome) ? count : 0;
    }
    EXPECT_GE(seen, 100) << outcome;
  }
}

}  // namespace
