/*
 * Checks how the slices of a HostCall are judged before any bytes move: whether two of them share
 * storage on one page, and how large the data they address in the file is. Hand-written tables fix
 * the edge cases of both functions, above all empty slices and sums that pass 64 bits. The storage
 * check is also held to one allocation per call and compared with a pairwise model on seeded
 * random calls. Inputs and outputs count as one set of slices for it, so a random call is asked
 * again after its slices are shuffled and split anew.
 */
#include <gtest/gtest.h>
#include <allocation_counter.hpp>
#include <reuse_model.hpp>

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

// Slices are placed relative to the top of the 64-bit range, so that offset plus size would wrap
// around if it were added plainly.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Fills the fields that these tests do not vary with fixed values, so a case shows only its
// slices. Leaving out the second list gives a call without outputs.
HostCall call(std::vector<HostSlice> inputs, std::vector<HostSlice> outputs = {}) {
  return HostCall{"graph", 0, 0, std::move(inputs), std::move(outputs), 1, {}, {}};
}

// Two slices on one page overlap when each starts strictly before the other ends, with ends
// saturating at 2^64 - 1. An empty slice at 100 inside [0, 4096) therefore counts, since 100 <
// 4096 and 0 < 100, but one at 0 or at 4096 only touches. In the saturated case [MAX - 15, MAX)
// meets [MAX - 7, MAX - 6); a wrapped end of 16 would have hidden that overlap.
TEST(HostCallReusesStorage, OverlapWithinOnePage) {
  const struct {
    const char* name;
    HostCall call;
    bool expected;
  } cases[] = {
      {"no slices", call({}), false},
      {"one slice", call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096}}),
       false},
      {"different pages; output begins where an input ends",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 4096}},
            {HostSlice{.page = 1, .page_offset = 4096, .file_offset = 0, .size = 4}}),
       false},
      {"two inputs over the same bytes",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096}},
            {HostSlice{.page = 1, .page_offset = 4096, .file_offset = 0, .size = 4}}),
       true},
      {"last byte shared",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 1, .page_offset = 4095, .file_offset = 0, .size = 1}}),
       true},
      {"last byte shared, other order",
       call({HostSlice{.page = 1, .page_offset = 4095, .file_offset = 0, .size = 1},
             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096}}),
       true},
      {"touching from below",
       call({HostSlice{.page = 1, .page_offset = 10, .file_offset = 0, .size = 10},
             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 10}}),
       false},
      {"empty slice strictly inside",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 1, .page_offset = 100, .file_offset = 0, .size = 0}}),
       true},
      {"empty slice at the start",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 0}}),
       false},
      {"empty slice at the end",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
             HostSlice{.page = 1, .page_offset = 4096, .file_offset = 0, .size = 0}}),
       false},
      {"empty slice before a covering one",
       call({HostSlice{.page = 1, .page_offset = 100, .file_offset = 0, .size = 0},
             HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096}}),
       true},
      {"two empty slices at one offset",
       call({HostSlice{.page = 1, .page_offset = 100, .file_offset = 0, .size = 0},
             HostSlice{.page = 1, .page_offset = 100, .file_offset = 0, .size = 0}}),
       false},
      {"input and output",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8}},
            {HostSlice{.page = 1, .page_offset = 4, .file_offset = 0, .size = 8}}),
       true},
      {"two outputs",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8}},
            {HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 8},
             HostSlice{.page = 2, .page_offset = 7, .file_offset = 0, .size = 1}}),
       true},
      {"only outputs, apart",
       call({}, {HostSlice{.page = 3, .page_offset = 0, .file_offset = 0, .size = 8},
                 HostSlice{.page = 3, .page_offset = 8, .file_offset = 0, .size = 8}}),
       false},
      {"same bytes, different pages",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8},
             HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 8}}),
       false},
      {"file offsets play no part",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 8},
             HostSlice{.page = 2, .page_offset = 0, .file_offset = 0, .size = 8}}),
       false},
      {"saturated end",
       call({HostSlice{.page = 1, .page_offset = MAX - 15, .file_offset = 0, .size = 32},
             HostSlice{.page = 1, .page_offset = MAX - 7, .file_offset = 0, .size = 1}}),
       true},
      {"saturated end, other order",
       call({HostSlice{.page = 1, .page_offset = MAX - 7, .file_offset = 0, .size = 1},
             HostSlice{.page = 1, .page_offset = MAX - 15, .file_offset = 0, .size = 32}}),
       true},
      // At 2^64 - 1 the end saturates to the offset itself: an empty slice there.
      {"offset at 2^64 - 1 is empty",
       call({HostSlice{.page = 1, .page_offset = MAX, .file_offset = 0, .size = 5},
             HostSlice{.page = 1, .page_offset = MAX, .file_offset = 0, .size = 9}}),
       false},
      {"offset at 2^64 - 1 only touches a saturated range",
       call({HostSlice{.page = 1, .page_offset = MAX - 1, .file_offset = 0, .size = 5},
             HostSlice{.page = 1, .page_offset = MAX, .file_offset = 0, .size = 9}}),
       false},
      {"saturated range over an empty slice inside it",
       call({HostSlice{.page = 1, .page_offset = MAX - 1, .file_offset = 0, .size = 0},
             HostSlice{.page = 1, .page_offset = MAX - 2, .file_offset = 0, .size = 9}}),
       true},
      {"overlap after many apart",
       call({HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 1},
             HostSlice{.page = 1, .page_offset = 1, .file_offset = 0, .size = 1},
             HostSlice{.page = 1, .page_offset = 2, .file_offset = 0, .size = 1},
             HostSlice{.page = 1, .page_offset = 3, .file_offset = 0, .size = 1}},
            {HostSlice{.page = 1, .page_offset = 2, .file_offset = 0, .size = 1}}),
       true},
  };
  // The answer does not depend on the order of the slices, which is why several cases appear a
  // second time with their slices swapped.
  for (const auto& [name, input, expected] : cases) {
    EXPECT_EQ(host_call_reuses_storage(input), expected) << name;
  }
}

// One allocation however many slices there are means that the room is reserved for inputs and
// outputs together, up front. Storage that grew step by step, or one container for each page or
// list, would show up as a higher count.
TEST(HostCallReusesStorage, AllocatesOnceSizedForEverySlice) {
  // The sizes run from a single slice to far more than a container growing from small steps could
  // hold after one allocation.
  for (const std::size_t count : {1U, 2U, 17U, 1000U, 10000U}) {
    SCOPED_TRACE(count);
    std::vector<HostSlice> inputs;
    std::vector<HostSlice> outputs;
    // Slice i covers [16i, 16i + 16), so neighbours touch without overlapping and the answer is
    // false. A false answer cannot come from stopping early at a first overlap. Every third slice
    // goes to the outputs: of 17, the 6 with i = 0, 3, 6, 9, 12 and 15.
    for (std::size_t i = 0; i < count; ++i) {
      (i % 3 == 0 ? outputs : inputs)
          .push_back(HostSlice{.page = 1, .page_offset = i * 16, .file_offset = 0, .size = 16});
    }
    // Copying the two vectors allocates, so the call has to be complete before the counter starts.
    const HostCall apart = call(inputs, outputs);
    const vyr::test::AllocationCounter allocations;
    EXPECT_FALSE(host_call_reuses_storage(apart));
    EXPECT_EQ(allocations.count(), 1U);
  }
  // With no slices at all even the single allocation has to disappear.
  const HostCall empty = call({});
  const vyr::test::AllocationCounter allocations;
  EXPECT_FALSE(host_call_reuses_storage(empty));
  EXPECT_EQ(allocations.count(), 0U);  // room for no entries needs no memory
}

// The table above covers chosen edges; this test looks for combinations nobody listed. Each random
// call is answered by the model and by the function, then once more in another order.
TEST(HostCallReusesStorage, AgreesWithPairwiseModelOnRandomCalls) {
  // Tallies of both answers, checked at the end so that agreement on one answer alone cannot pass
  // the test.
  int overlapping = 0;
  int apart = 0;
  for (const std::uint64_t seed : {11U, 12U, 13U}) {
    std::mt19937_64 random(seed);
    // The bound itself can be drawn: below(3) gives 0, 1, 2 or 3, and below(9) == 0 holds once in
    // ten draws.
    const auto below = [&random](std::uint64_t bound) {
      return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
    };
    const auto random_slice = [&] {
      // Four page numbers for up to 24 slices make shared pages common, while slices on different
      // pages still occur.
      const auto page = static_cast<std::uint32_t>(below(3));
      // Drawn from all 64 bits because the file offset must have no influence on the answer.
      const std::uint64_t file_offset = random();
      if (below(9) == 0) {  // near the top of 64 bits, where the end saturates
        const std::uint64_t page_offset = MAX - below(40);
        // A quarter of these sizes may be anything in 64 bits and the others are at most 40. With
        // an offset of MAX - 10, a size of 20 saturates the end at MAX, and a size of 5 ends at
        // MAX - 5.
        const std::uint64_t size = below(3) == 0 ? random() : below(40);
        return HostSlice{
            .page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
      }
      // Starts within 0 to 200 and sizes of at most 12 keep overlapping and separate calls both
      // frequent; the extra zeros bring in empty slices.
      const std::uint64_t page_offset = below(200);
      const std::uint64_t size = below(4) == 0 ? 0 : below(12);
      return HostSlice{
          .page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
    };
    for (int round = 0; round < 4000; ++round) {
      HostCall c = call({});
      // Between 0 and 12 slices in each list, so calls with one or both lists empty are part of
      // the run.
      for (std::uint64_t n = below(12); n > 0; --n) {
        c.inputs.push_back(random_slice());
      }
      for (std::uint64_t n = below(12); n > 0; --n) {
        c.outputs.push_back(random_slice());
      }
      const bool expected = vyr::test::model_reuses_storage(c);
      // Stops at the first disagreement; the seed and round in the message lead back to the call,
      // since the generator starts from a fixed seed.
      ASSERT_EQ(host_call_reuses_storage(c), expected) << "seed " << seed << " round " << round;
      (expected ? overlapping : apart) += 1;

      // The order of the slices, and which of them are inputs, does not change the answer.
      std::vector<HostSlice> all = c.inputs;
      // Joining both lists before the shuffle lets an input become an output and the other way
      // round.
      all.insert(all.end(), c.outputs.begin(), c.outputs.end());
      std::shuffle(all.begin(), all.end(), random);
      // The split may fall at 0 or at the very end, which leaves one list empty. For a call
      // without slices the bound is 0 and the split is 0.
      const auto split = static_cast<std::ptrdiff_t>(below(all.size()));
      const HostCall reordered =
          call({all.begin(), all.begin() + split}, {all.begin() + split, all.end()});
      ASSERT_EQ(host_call_reuses_storage(reordered), expected)
          << "seed " << seed << " round " << round;
    }
  }
  // Of the 12000 calls, from 3 seeds with 4000 rounds each, both answers must come up at least
  // 1000 times.
  EXPECT_GE(overlapping, 1000);
  EXPECT_GE(apart, 1000);
}

// The size is the largest file_offset + size over the slices, or 0 without slices; page and
// page_offset play no part. Slices at 4 and 0 with 4 bytes each end at 8 and 4, which gives 8. An
// empty slice still counts with its offset, so one at 100 asks for 100 bytes. Sums past 64 bits
// saturate at 2^64 - 1.
TEST(HostDataSize, LargestEndOfAnySlice) {
  const struct {
    std::vector<HostSlice> slices;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0},
      {{HostSlice{.page = 1, .page_offset = 8, .file_offset = 4, .size = 4},
        HostSlice{.page = 1, .page_offset = 8, .file_offset = 0, .size = 4}},
       8},
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 0}}, 0},
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = 100, .size = 0},
        HostSlice{.page = 2, .page_offset = 0, .file_offset = 1, .size = 0}},
       100},  // largest end, not the last one
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = 1, .size = 0},
        HostSlice{.page = 2, .page_offset = 0, .file_offset = 90, .size = 10},
        HostSlice{.page = 9, .page_offset = 0, .file_offset = 3, .size = 3}},
       100},
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = MAX - 5, .size = 5}}, MAX},
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = MAX - 5, .size = 6}},
       MAX},  // saturates instead of wrapping to 0
      {{HostSlice{.page = 1, .page_offset = 0, .file_offset = 4, .size = 4},
        HostSlice{.page = 1, .page_offset = 0, .file_offset = MAX, .size = MAX}},
       MAX},
  };
  // The vector is handed over as it is, without a HostCall around it: the function works on plain
  // slices.
  for (const auto& [slices, expected] : cases) {
    EXPECT_EQ(host_data_size(slices), expected);
  }
}

}  // namespace
