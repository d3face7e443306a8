#include <gtest/gtest.h>
#include <allocation_counter.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>
#include <vyr/driver/host_call.hpp>

namespace {

using vyr::driver::host_call_reuses_storage;
using vyr::driver::host_data_size;
using vyr::package::HostCall;
using vyr::package::HostSlice;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

HostSlice slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size,
                std::uint64_t file_offset = 0) {
  return HostSlice{page, page_offset, file_offset, size};
}

HostCall call(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs = {}) {
  return HostCall{"graph", 0, 0, std::move(inputs), std::move(outputs), 1, {}, {}};
}

TEST(HostCallReusesStorage, OverlapWithinOnePage) {
  const struct {
    const char* name;
    HostCall call;
    bool expected;
  } cases[] = {
      {"no slices", call({}), false},
      {"one slice", call({slice(1, 0, 4096)}), false},
      {"different pages; output begins where an input ends",
       call({slice(1, 0, 4096), slice(2, 0, 4096)}, {slice(1, 4096, 4)}), false},
      {"two inputs over the same bytes",
       call({slice(1, 0, 4096), slice(1, 0, 4096)}, {slice(1, 4096, 4)}), true},
      {"last byte shared", call({slice(1, 0, 4096), slice(1, 4095, 1)}), true},
      {"last byte shared, other order", call({slice(1, 4095, 1), slice(1, 0, 4096)}), true},
      {"touching from below", call({slice(1, 10, 10), slice(1, 0, 10)}), false},
      {"empty slice strictly inside", call({slice(1, 0, 4096), slice(1, 100, 0)}), true},
      {"empty slice at the start", call({slice(1, 0, 4096), slice(1, 0, 0)}), false},
      {"empty slice at the end", call({slice(1, 0, 4096), slice(1, 4096, 0)}), false},
      {"empty slice before a covering one", call({slice(1, 100, 0), slice(1, 0, 4096)}), true},
      {"two empty slices at one offset", call({slice(1, 100, 0), slice(1, 100, 0)}), false},
      {"input and output", call({slice(1, 0, 8)}, {slice(1, 4, 8)}), true},
      {"two outputs", call({slice(1, 0, 8)}, {slice(2, 0, 8), slice(2, 7, 1)}), true},
      {"only outputs, apart", call({}, {slice(3, 0, 8), slice(3, 8, 8)}), false},
      {"same bytes, different pages", call({slice(1, 0, 8), slice(2, 0, 8)}), false},
      {"file offsets play no part", call({slice(1, 0, 8, 0), slice(2, 0, 8, 0)}), false},
      {"saturated end", call({slice(1, MAX - 15, 32), slice(1, MAX - 7, 1)}), true},
      {"saturated end, other order", call({slice(1, MAX - 7, 1), slice(1, MAX - 15, 32)}), true},
      // At 2^64 - 1 the end saturates to the offset itself: an empty slice there.
      {"offset at 2^64 - 1 is empty", call({slice(1, MAX, 5), slice(1, MAX, 9)}), false},
      {"offset at 2^64 - 1 only touches a saturated range",
       call({slice(1, MAX - 1, 5), slice(1, MAX, 9)}), false},
      {"saturated range over an empty slice inside it",
       call({slice(1, MAX - 1, 0), slice(1, MAX - 2, 9)}), true},
      {"overlap after many apart",
       call({slice(1, 0, 1), slice(1, 1, 1), slice(1, 2, 1), slice(1, 3, 1)}, {slice(1, 2, 1)}),
       true},
  };
  for (const auto& [name, input, expected] : cases) {
    EXPECT_EQ(host_call_reuses_storage(input), expected) << name;
  }
}

TEST(HostCallReusesStorage, AllocatesOnceSizedForEverySlice) {
  for (const std::size_t count : {1U, 2U, 17U, 1000U, 10000U}) {
    SCOPED_TRACE(count);
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    for (std::size_t i = 0; i < count; ++i) {
      (i % 3 == 0 ? outputs : inputs).push_back(slice(1, i * 16, 16));
    }
    const HostCall apart = call(inputs, outputs);
    const vyr::test::AllocationCounter allocations;
    EXPECT_FALSE(host_call_reuses_storage(apart));
    EXPECT_EQ(allocations.count(), 1U);
  }
  const HostCall empty = call({});
  const vyr::test::AllocationCounter allocations;
  EXPECT_FALSE(host_call_reuses_storage(empty));
  EXPECT_EQ(allocations.count(), 0U);  // room for no entries needs no memory
}

// Every pair of slices, inputs then outputs, compared once: the rule without the walk.
bool model_reuses_storage(const HostCall& c) {
  std::vector<HostSlice> all = c.inputs;
  all.insert(all.end(), c.outputs.begin(), c.outputs.end());
  const auto end = [](const HostSlice& s) {
    return s.page_offset > MAX - s.size ? MAX : s.page_offset + s.size;
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (all[i].page == all[j].page && all[i].page_offset < end(all[j]) &&
          all[j].page_offset < end(all[i])) {
        return true;
      }
    }
  }
  return false;
}

TEST(HostCallReusesStorage, AgreesWithPairwiseModelOnRandomCalls) {
  int overlapping = 0;
  int apart = 0;
  for (const std::uint64_t seed : {11U, 12U, 13U}) {
    std::mt19937_64 random(seed);
    const auto below = [&random](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
    };
    const auto random_slice = [&] {
      HostSlice s{};
      s.page = static_cast<std::uint32_t>(below(3));
      s.file_offset = random();
      if (below(9) == 0) {  // near the top of 64 bits, where the end saturates
        s.page_offset = MAX - below(40);
        s.size = below(3) == 0 ? random() : below(40);
      } else {
        s.page_offset = below(200);
        s.size = below(4) == 0 ? 0 : below(12);
      }
      return s;
    };
    for (int round = 0; round < 4000; ++round) {
      HostCall c = call({});
      for (std::uint64_t n = below(12); n > 0; --n) {
        c.inputs.push_back(random_slice());
      }
      for (std::uint64_t n = below(12); n > 0; --n) {
        c.outputs.push_back(random_slice());
      }
      const bool expected = model_reuses_storage(c);
      ASSERT_EQ(host_call_reuses_storage(c), expected) << "seed " << seed << " round " << round;
      (expected ? overlapping : apart) += 1;

      // The order of the slices, and which of them are inputs, does not change the answer.
      std::vector<HostSlice> all = c.inputs;
      all.insert(all.end(), c.outputs.begin(), c.outputs.end());
      std::shuffle(all.begin(), all.end(), random);
      const auto split = static_cast<std::ptrdiff_t>(below(all.size()));
      const HostCall reordered =
          call({all.begin(), all.begin() + split}, {all.begin() + split, all.end()});
      ASSERT_EQ(host_call_reuses_storage(reordered), expected)
          << "seed " << seed << " round " << round;
    }
  }
  EXPECT_GE(overlapping, 1000);
  EXPECT_GE(apart, 1000);
}

TEST(HostDataSize, LargestEndOfAnySlice) {
  const struct {
    std::vector<HostSlice> slices;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0},
      {{slice(1, 8, 4, 4), slice(1, 8, 4, 0)}, 8},
      {{slice(1, 0, 0, 0)}, 0},
      {{slice(1, 0, 0, 100), slice(2, 0, 0, 1)}, 100},  // largest end, not the last one
      {{slice(1, 0, 0, 1), slice(2, 0, 10, 90), slice(9, 0, 3, 3)}, 100},
      {{slice(1, 0, 5, MAX - 5)}, MAX},
      {{slice(1, 0, 6, MAX - 5)}, MAX},  // saturates instead of wrapping to 0
      {{slice(1, 0, 4, 4), slice(1, 0, MAX, MAX)}, MAX},
  };
  for (const auto& [slices, expected] : cases) {
    EXPECT_EQ(host_data_size(slices), expected);
  }
}

}  // namespace
