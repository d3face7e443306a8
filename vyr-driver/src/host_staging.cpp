#include "host_staging.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "error_text.hpp"
#include "saturating.hpp"

namespace vyr::driver {

namespace {

[[gnu::cold]] DriverError missing_page_error(std::uint32_t page) {
  return invalid_error(error_text::with_decimal("missing host page ", page));
}

[[gnu::cold]] DriverError exceeds_page_error(std::uint32_t page) {
  return invalid_error(error_text::with_decimal("host slice exceeds page ", page));
}

[[gnu::cold]] DriverError exceeds_staging_error() {
  return invalid_error("host slice exceeds staging buffer");
}

[[gnu::cold]] DriverError exceeds_image_error() {
  return invalid_error("host slice exceeds host data image");
}

// The slice's range once its page is found: nothing when it reaches past the page or its end
// does not fit in 64 bits. page_offset <= end <= page.size, so for a page inside the staging
// buffer neither sum can overflow; for one that is not, saturation keeps start <= end and the
// end beyond every buffer.
std::optional<ByteRange> range_in_page(const HostPageRange& page, const package::HostSlice& slice) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(slice.page_offset, slice.size, &end) || end > page.size) {
    return std::nullopt;
  }
  return ByteRange{saturating_add(page.offset, slice.page_offset),
                   saturating_add(page.offset, end)};
}

}  // namespace

Result<ByteRange> host_slice_range(const PageTable& pages, const package::HostSlice& slice) {
  const auto found = pages.find(slice.page);
  if (found == pages.end()) {
    return std::unexpected(missing_page_error(slice.page));
  }
  if (const auto range = range_in_page(found->second, slice)) {
    return *range;
  }
  return std::unexpected(exceeds_page_error(slice.page));
}

Result<void> capture_output(const HostBuffer& storage, const PageTable& pages,
                            std::span<const package::HostSlice> slices, HostDataImage& output) {
  // The device wrote the staging bytes; none of them may be read before this point.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  const std::span<const std::uint8_t> staging = storage.bytes();
  std::vector<std::uint8_t>& image = output.bytes;
  // Slices of one batch mostly follow each other through a page: the page found for the
  // previous slice saves a hash lookup. The table does not change during the call.
  const HostPageRange* page = nullptr;
  std::uint32_t page_index = 0;
  for (const package::HostSlice& slice : slices) {
    if (page == nullptr || slice.page != page_index) {
      const auto found = pages.find(slice.page);
      if (found == pages.end()) {
        return std::unexpected(missing_page_error(slice.page));
      }
      page = &found->second;
      page_index = slice.page;
    }
    const std::optional<ByteRange> source = range_in_page(*page, slice);
    if (!source) {
      return std::unexpected(exceeds_page_error(slice.page));
    }
    // No mapping reaches 2^64 - 1 bytes, so a saturated end is always refused here, and an
    // accepted range is exactly `slice.size` bytes long.
    if (source->end > staging.size()) {
      return std::unexpected(exceeds_staging_error());
    }
    std::uint64_t destination_end = 0;
    if (__builtin_add_overflow(slice.file_offset, slice.size, &destination_end) ||
        destination_end > image.size()) {
      return std::unexpected(exceeds_image_error());
    }
    if (slice.size != 0) {
      std::memcpy(image.data() + slice.file_offset, staging.data() + source->start, slice.size);
    }
    ++output.capture_count;
  }
  return {};
}

}  // namespace vyr::driver
