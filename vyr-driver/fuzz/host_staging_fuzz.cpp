// Drives slice resolution, output capture (with this machine's copies and with each vector width
// forced), the inline and block copies, the host data size and the storage reuse check with
// arbitrary page tables, slices and copies, and traps on any disagreement with the plain models of
// the test support. The bytes of the staging buffer's last page beyond its
// size are poisoned for AddressSanitizer, so that a read past the buffer is caught even where the
// page itself is mapped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>
#include <vyr/driver/host_call.hpp>

#include "block_copy.hpp"
#include "capture_model.hpp"
#include "host_staging.hpp"
#include "reuse_model.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VYR_FUZZ_ASAN 1
#endif
#endif

namespace {

using vyr::driver::BlockCopier;
using vyr::driver::ByteRange;
using vyr::driver::DriverError;
using vyr::driver::HostBuffer;
using vyr::driver::HostDataImage;
using vyr::driver::HostPageRange;
using vyr::driver::PageTable;
using vyr::driver::Result;
using vyr::driver::StoreKind;
using vyr::driver::VectorWidth;
using vyr::package::HostCall;
using vyr::package::HostSlice;
using vyr::test::Wide;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t PAGE = 4096;

void check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

// Bytes that do not repeat with any short period, so that a copy from the wrong place shows.
void fill_random(std::span<std::uint8_t> bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::ranges::generate(bytes, [&random] { return static_cast<std::uint8_t>(random()); });
}

// Mostly a value that fits under `fitting`; sometimes one just past it, at the top of 64 bits,
// or anything.
std::uint64_t edge_value(FuzzedDataProvider& input, std::uint64_t fitting) {
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return fitting + input.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    case 1: return MAX - input.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    case 2: return input.ConsumeIntegral<std::uint64_t>();
    default: return input.ConsumeIntegralInRange<std::uint64_t>(0, fitting);
  }
}

// Keeps the poisoned tail of the staging buffer's last page for the length of one input.
class PoisonedTail {
 public:
  explicit PoisonedTail(const HostBuffer& buffer)
      : end(buffer.bytes().data() + buffer.bytes().size()),
        length((PAGE - buffer.bytes().size() % PAGE) % PAGE) {
#ifdef VYR_FUZZ_ASAN
    ASAN_POISON_MEMORY_REGION(end, length);
#endif
  }
  PoisonedTail(const PoisonedTail&) = delete;
  PoisonedTail& operator=(const PoisonedTail&) = delete;
  ~PoisonedTail() {
    // The shadow outlives the mapping: clear it before the buffer unmaps the page.
#ifdef VYR_FUZZ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(end, length);
#endif
  }

 private:
  const std::uint8_t* end;
  std::size_t length;
};

std::optional<std::string> error_text(const DriverError& error) {
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.value);
  return invalid == nullptr ? std::nullopt : std::optional(invalid->text);
}

// The copies under test: the inline copy, copy_block, and each block copy forced, with either
// kind of store. Forced widths that the CPU lacks are left out.
std::optional<vyr::driver::CopyFunction> forced_kernel(int choice) {
  constexpr VectorWidth widths[] = {VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512};
  const VectorWidth width = widths[choice / 2];
  if (!vyr::driver::vector_width_supported(width)) {
    return std::nullopt;
  }
  return vyr::driver::copy_kernel(width,
                                  choice % 2 == 0 ? StoreKind::cached : StoreKind::streaming);
}

void fuzz_capture(FuzzedDataProvider& input) {
  const auto staging_size = input.ConsumeIntegralInRange<std::uint64_t>(1, 3 * PAGE);
  auto created = HostBuffer::create(staging_size);
  check(created.has_value());
  HostBuffer storage = std::move(*created);
  fill_random(storage.bytes_mut(), staging_size);
  const PoisonedTail tail(storage);

  vyr::test::ModelPages model_pages;
  PageTable pages;
  for (int n = input.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    const auto index = input.ConsumeIntegralInRange<std::uint32_t>(0, 7);
    HostPageRange range{};
    range.offset = edge_value(input, staging_size);
    range.size = edge_value(input, staging_size - std::min(range.offset, staging_size));
    model_pages.insert_or_assign(index, range);
    pages.insert_or_assign(index, range);
  }

  const auto image_size = input.ConsumeIntegralInRange<std::size_t>(0, 2 * PAGE);
  HostDataImage image{std::vector<std::uint8_t>(image_size, 0xa5),
                      input.ConsumeIntegralInRange<std::uint64_t>(0, 3)};
  vyr::test::ModelCapture model{image.bytes, image.capture_count, std::nullopt};
  // This machine's copies, or those of one width forced, streaming from a size small enough for
  // these captures to reach.
  std::optional<BlockCopier> copier;
  if (const int width = input.ConsumeIntegralInRange<int>(0, 3); width != 0) {
    if (const auto cached = forced_kernel(2 * (width - 1))) {
      copier = BlockCopier{*cached, *forced_kernel(2 * (width - 1) + 1),
                           input.ConsumeIntegralInRange<std::uint64_t>(0, 4 * PAGE)};
    }
  }

  for (int batch = input.ConsumeIntegralInRange<int>(1, 3); batch > 0 && !model.error; --batch) {
    std::vector<HostSlice> slices;
    for (int n = input.ConsumeIntegralInRange<int>(0, 16); n > 0; --n) {
      const auto page = input.ConsumeIntegralInRange<std::uint32_t>(0, 8);
      const auto entry = model_pages.find(page);
      const std::uint64_t page_size =
          std::min<std::uint64_t>(entry == model_pages.end() ? 64 : entry->second.size, 3 * PAGE);
      const std::uint64_t page_offset = edge_value(input, page_size);
      const std::uint64_t size = edge_value(input, page_size - std::min(page_offset, page_size));
      const std::uint64_t file_offset =
          edge_value(input, image_size - std::min<std::uint64_t>(size, image_size));
      slices.push_back(HostSlice{
          .page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size});
    }

    // Each slice alone, then the batch against the byte-by-byte model.
    for (const HostSlice& slice : slices) {
      const vyr::test::ModelRange expected = vyr::test::model_slice_range(model_pages, slice);
      const Result<ByteRange> range = vyr::driver::host_slice_range(pages, slice);
      check(range.has_value() == expected.range.has_value());
      check(range ? *range == *expected.range : error_text(range.error()) == expected.error);
    }
    model = vyr::test::model_capture(storage.bytes(), model_pages, slices, std::move(model));
    const Result<void> captured =
        copier ? vyr::driver::capture_output_with(*copier, storage, pages, slices, image)
               : vyr::driver::capture_output(storage, pages, slices, image);
    check(captured.has_value() == !model.error.has_value());
    check(captured || error_text(captured.error()) == model.error);
    check(image.bytes == model.image);
    check(image.capture_count == model.count);

    std::uint64_t model_size = 0;
    for (const HostSlice& slice : slices) {
      model_size = std::max(model_size, vyr::test::saturate(Wide{slice.file_offset} + slice.size));
    }
    check(vyr::driver::host_data_size(slices) == model_size);
  }
}

// One copy between any two alignments, any distance apart (so that block copies walk forward
// and backward), of any length up to a few of its 4 KiB pages, and now and then, for
// copy_block, of a length around the size from which it streams. The bytes around the
// destination must stay as they were.
void fuzz_copy(FuzzedDataProvider& input) {
  constexpr std::size_t LINE = 64;
  constexpr std::size_t AROUND = 2 * PAGE;
  constexpr std::size_t LONGEST = 5 * 4 * PAGE;
  static const std::size_t streaming_min = vyr::driver::block_copier().streaming_min_bytes;
  static const std::size_t room =
      std::max<std::size_t>(std::min<std::size_t>(streaming_min, std::size_t{64} << 20U) + AROUND,
                            LONGEST) +
      2 * LINE;
  static const std::vector<std::uint8_t> source = [] {
    std::vector<std::uint8_t> bytes(room);
    fill_random(bytes, 1);
    return bytes;
  }();
  static std::vector<std::uint8_t> destination(room + PAGE / 4 + 2 * LINE);

  // 0: the inline copy, 1: copy_block, 2 to 7: a block copy forced.
  const int copy = input.ConsumeIntegralInRange<int>(0, 7);
  const std::optional<vyr::driver::CopyFunction> forced =
      copy >= 2 ? forced_kernel(copy - 2) : std::nullopt;
  if (copy >= 2 && !forced) {
    return;
  }
  // Rare, and never when the input has run out (which reads as the low end of every range):
  // each such case moves some MiB.
  const bool around_threshold =
      copy == 1 && streaming_min + AROUND <= room && input.ConsumeIntegralInRange<int>(0, 63) == 63;
  const std::size_t size =
      copy == 0 ? input.ConsumeIntegralInRange<std::size_t>(0, vyr::driver::SHORT_COPY_MAX)
      : around_threshold
          ? streaming_min - AROUND / 2 + input.ConsumeIntegralInRange<std::size_t>(0, AROUND)
          : input.ConsumeIntegralInRange<std::size_t>(0, LONGEST);
  const auto source_offset = input.ConsumeIntegralInRange<std::size_t>(0, LINE - 1);
  const auto destination_offset = input.ConsumeIntegralInRange<std::size_t>(1, LINE);
  // Up to a quarter page, so that about half the block copies have the destination just ahead of
  // the source in its page, where they walk backward.
  const auto distance = input.ConsumeIntegralInRange<std::size_t>(0, PAGE / 4 - 1);
  // A filler that the source bytes do not hold in that order, so that a byte left uncopied
  // shows, and so do the bytes just before and after the destination if a copy strays.
  const std::span<std::uint8_t> touched(destination.data() + distance,
                                        destination_offset + size + LINE);
  std::ranges::fill(touched, 0x5a);

  std::uint8_t* const to = touched.data() + destination_offset;
  const std::uint8_t* const from = source.data() + source_offset;
  if (forced) {
    (*forced)(to, from, size);
  } else if (copy == 0) {
    vyr::driver::copy_short(to, from, size);
  } else {
    vyr::driver::copy_block(to, from, size);
  }
  const auto is_filler = [](std::uint8_t byte) { return byte == 0x5a; };
  check(std::ranges::all_of(touched.first(destination_offset), is_filler));
  check(std::ranges::equal(touched.subspan(destination_offset, size),
                           std::span(source).subspan(source_offset, size)));
  check(std::ranges::all_of(touched.last(LINE), is_filler));
}

void fuzz_reuse(FuzzedDataProvider& input) {
  HostCall call{"fuzz", 0, 0, {}, {}, 1, {}, {}};
  const int count = input.ConsumeIntegralInRange<int>(0, 24);
  const int inputs = input.ConsumeIntegralInRange<int>(0, count);
  for (int i = 0; i < count; ++i) {
    const auto page = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    const std::uint64_t page_offset = input.ConsumeBool()
                                          ? input.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                          : edge_value(input, MAX - 64);
    const std::uint64_t size = input.ConsumeBool()
                                   ? input.ConsumeIntegralInRange<std::uint64_t>(0, 16)
                                   : edge_value(input, MAX - page_offset);
    const HostSlice slice{.page = page,
                          .page_offset = page_offset,
                          .file_offset = input.ConsumeIntegral<std::uint64_t>(),
                          .size = size};
    (i < inputs ? call.inputs : call.outputs).push_back(slice);
  }
  check(vyr::driver::host_call_reuses_storage(call) == vyr::test::model_reuses_storage(call));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: fuzz_capture(input); break;
    case 1: fuzz_copy(input); break;
    default: fuzz_reuse(input); break;
  }
  return 0;
}
