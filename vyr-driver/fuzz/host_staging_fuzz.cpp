// Drives slice resolution, output capture, the host data size and the storage reuse check with
// arbitrary page tables and slices, and traps on any disagreement with plain models of them.
// The bytes of the staging buffer's last page beyond its size are poisoned for AddressSanitizer,
// so that a read past the buffer is caught even where the page itself is mapped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <vyr/driver/host_call.hpp>

#include "host_staging.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define VYR_FUZZ_ASAN 1
#endif
#endif

namespace {

using vyr::driver::ByteRange;
using vyr::driver::DriverError;
using vyr::driver::HostBuffer;
using vyr::driver::HostDataImage;
using vyr::driver::HostPageRange;
using vyr::driver::PageTable;
using vyr::driver::Result;
using vyr::package::HostCall;
using vyr::package::HostSlice;

__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t PAGE = 4096;

void check(bool holds) {
  if (!holds) {
    __builtin_trap();
  }
}

std::uint64_t saturate(Wide value) { return value > MAX ? MAX : static_cast<std::uint64_t>(value); }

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

struct ModelPage {
  std::uint32_t index;
  HostPageRange range;
};

const HostPageRange* model_find(const std::vector<ModelPage>& pages, std::uint32_t index) {
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {  // the last entry wins
    if (page->index == index) {
      return &page->range;
    }
  }
  return nullptr;
}

std::optional<std::string> error_text(const DriverError& error) {
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.value);
  return invalid == nullptr ? std::nullopt : std::optional(invalid->text);
}

// Slice resolution: the staging range (saturated ends), or the error text.
struct ModelRange {
  std::optional<ByteRange> range;
  std::string error;
};

ModelRange model_range(const std::vector<ModelPage>& pages, const HostSlice& slice) {
  const HostPageRange* page = model_find(pages, slice.page);
  if (page == nullptr) {
    return {std::nullopt, "missing host page " + std::to_string(slice.page)};
  }
  if (Wide{slice.page_offset} + slice.size > page->size) {
    return {std::nullopt, "host slice exceeds page " + std::to_string(slice.page)};
  }
  return {ByteRange{saturate(Wide{page->offset} + slice.page_offset),
                    saturate(Wide{page->offset} + slice.page_offset + slice.size)},
          {}};
}

void fuzz_capture(FuzzedDataProvider& input) {
  const auto staging_size = input.ConsumeIntegralInRange<std::uint64_t>(1, 3 * PAGE);
  auto created = HostBuffer::create(staging_size);
  check(created.has_value());
  HostBuffer storage = std::move(*created);
  for (std::size_t i = 0; i < storage.bytes_mut().size(); ++i) {
    storage.bytes_mut()[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  const PoisonedTail tail(storage);

  std::vector<ModelPage> model_pages;
  PageTable pages;
  for (int n = input.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    const auto index = input.ConsumeIntegralInRange<std::uint32_t>(0, 7);
    HostPageRange range{};
    range.offset = edge_value(input, staging_size);
    range.size = edge_value(input, staging_size - std::min(range.offset, staging_size));
    model_pages.push_back(ModelPage{index, range});
    pages.insert_or_assign(index, range);
  }

  const auto image_size = input.ConsumeIntegralInRange<std::size_t>(0, 2 * PAGE);
  HostDataImage image{std::vector<std::uint8_t>(image_size, 0xa5),
                      input.ConsumeIntegralInRange<std::uint64_t>(0, 3)};
  std::vector<std::uint8_t> model_image = image.bytes;
  std::uint64_t model_count = image.capture_count;

  for (int batch = input.ConsumeIntegralInRange<int>(1, 3); batch > 0; --batch) {
    std::vector<HostSlice> slices;
    for (int n = input.ConsumeIntegralInRange<int>(0, 16); n > 0; --n) {
      HostSlice slice{};
      slice.page = input.ConsumeIntegralInRange<std::uint32_t>(0, 8);
      const HostPageRange* page = model_find(model_pages, slice.page);
      const std::uint64_t page_size = std::min<std::uint64_t>(page ? page->size : 64, 3 * PAGE);
      slice.page_offset = edge_value(input, page_size);
      slice.size = edge_value(input, page_size - std::min(slice.page_offset, page_size));
      slice.file_offset =
          edge_value(input, image_size - std::min<std::uint64_t>(slice.size, image_size));
      slices.push_back(slice);
    }

    // Each slice alone, then the batch against the byte-by-byte model.
    std::optional<std::string> model_error;
    for (const HostSlice& slice : slices) {
      const ModelRange expected = model_range(model_pages, slice);
      const Result<ByteRange> range = vyr::driver::host_slice_range(pages, slice);
      check(range.has_value() == expected.range.has_value());
      if (range) {
        check(*range == *expected.range);
      } else {
        check(error_text(range.error()) == expected.error);
      }
      if (model_error) {
        continue;
      }
      if (!expected.range) {
        model_error = expected.error;
      } else if (Wide{expected.range->start} + slice.size > staging_size) {
        model_error = "host slice exceeds staging buffer";
      } else if (Wide{slice.file_offset} + slice.size > image_size) {
        model_error = "host slice exceeds host data image";
      } else {
        for (std::uint64_t i = 0; i < slice.size; ++i) {
          model_image[slice.file_offset + i] = storage.bytes()[expected.range->start + i];
        }
        ++model_count;
      }
    }
    const Result<void> captured = vyr::driver::capture_output(storage, pages, slices, image);
    check(captured.has_value() == !model_error.has_value());
    if (!captured) {
      check(error_text(captured.error()) == model_error);
    }
    check(image.bytes == model_image);
    check(image.capture_count == model_count);

    std::uint64_t model_size = 0;
    for (const HostSlice& slice : slices) {
      model_size = std::max(model_size, saturate(Wide{slice.file_offset} + slice.size));
    }
    check(vyr::driver::host_data_size(slices) == model_size);
    if (model_error) {
      break;
    }
  }
}

void fuzz_reuse(FuzzedDataProvider& input) {
  HostCall call{"fuzz", 0, 0, {}, {}, 1, {}, {}};
  std::vector<HostSlice> all;
  const int count = input.ConsumeIntegralInRange<int>(0, 24);
  const int inputs = input.ConsumeIntegralInRange<int>(0, count);
  for (int i = 0; i < count; ++i) {
    HostSlice slice{};
    slice.page = input.ConsumeIntegralInRange<std::uint32_t>(0, 3);
    slice.page_offset = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                            : edge_value(input, MAX - 64);
    slice.size = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 16)
                                     : edge_value(input, MAX - slice.page_offset);
    slice.file_offset = input.ConsumeIntegral<std::uint64_t>();
    (i < inputs ? call.inputs : call.outputs).push_back(slice);
    all.push_back(slice);
  }
  bool expected = false;
  for (std::size_t i = 0; i < all.size() && !expected; ++i) {
    for (std::size_t j = 0; j < i && !expected; ++j) {
      const std::uint64_t end_i = saturate(Wide{all[i].page_offset} + all[i].size);
      const std::uint64_t end_j = saturate(Wide{all[j].page_offset} + all[j].size);
      expected =
          all[i].page == all[j].page && all[i].page_offset < end_j && all[j].page_offset < end_i;
    }
  }
  check(vyr::driver::host_call_reuses_storage(call) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    fuzz_capture(input);
  } else {
    fuzz_reuse(input);
  }
  return 0;
}
