#include "host_staging.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <utility>

#include "block_copy.hpp"
#include "error_text.hpp"
#include "saturating.hpp"

namespace vyr::driver {

namespace {

// Why a slice is not captured.
enum class Refusal : std::uint8_t { missing_page, exceeds_page, exceeds_staging, exceeds_image };

[[gnu::cold]] DriverError refusal_error(Refusal refusal, std::uint32_t page) {
  switch (refusal) {
    case Refusal::missing_page:
      return invalid_error(error_text::with_decimal("missing host page ", page));
    case Refusal::exceeds_page:
      return invalid_error(error_text::with_decimal("host slice exceeds page ", page));
    case Refusal::exceeds_staging: return invalid_error("host slice exceeds staging buffer");
    case Refusal::exceeds_image: break;
  }
  return invalid_error("host slice exceeds host data image");
}

// page_offset <= end <= page.size, so for a page inside the staging buffer neither sum of the
// range can overflow; for one that is not, saturation keeps start <= end and the end beyond
// every buffer.
std::expected<ByteRange, Refusal> page_range(const HostPageRange& page,
                                             const package::HostSlice& slice) noexcept {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(slice.page_offset, slice.size, &end) || end > page.size) {
    return std::unexpected(Refusal::exceeds_page);
  }
  return ByteRange{saturating_add(page.offset, slice.page_offset),
                   saturating_add(page.offset, end)};
}

// The page that a capture's slices walk through, with every bound that a slice of it must keep
// folded into two numbers: the slice's end in the page may not pass `room` (the page's end or
// the staging buffer's, whichever comes first), and its size may not pass `fits` (`room` or the
// image's size). Slices of one batch mostly walk through a page in order, so this saves the
// hash lookup, and it lives in registers: nothing that a copy writes can change it.
struct PageCursor {
  std::uint64_t index = std::uint64_t{1} << 32U;  // no page index: the first slice looks up
  std::uint64_t offset = 0;
  std::uint64_t room = 0;
  std::uint64_t fits = 0;
};

// Every check of one slice with a fresh lookup, in the order that decides which refusal is
// reported: the page, then the staging buffer, then the image. Taken for the first slice of each
// page and for every slice that breaks a bound of the cursor. The page of an accepted slice lies
// inside the staging buffer up to the slice's end at least.
[[gnu::noinline]] std::expected<PageCursor, Refusal> enter_page(const PageTable& pages,
                                                                const package::HostSlice& slice,
                                                                std::uint64_t staging_size,
                                                                std::uint64_t image_size) {
  const auto entry = pages.find(slice.page);
  if (entry == pages.end()) {
    return std::unexpected(Refusal::missing_page);
  }
  const HostPageRange page = entry->second;
  const auto range = page_range(page, slice);
  if (!range) {
    return std::unexpected(range.error());
  }
  // No mapping reaches 2^64 - 1 bytes, so a saturated end is always refused here.
  if (range->end > staging_size) {
    return std::unexpected(Refusal::exceeds_staging);
  }
  std::uint64_t destination_end = 0;
  if (__builtin_add_overflow(slice.file_offset, slice.size, &destination_end) ||
      destination_end > image_size) {
    return std::unexpected(Refusal::exceeds_image);
  }
  const std::uint64_t room = std::min(page.size, staging_size - page.offset);
  return PageCursor{slice.page, page.offset, room, std::min(room, image_size)};
}

// A condition as a bit, for tests that are combined without a branch each.
constexpr unsigned bit(bool condition) noexcept { return condition ? 1U : 0U; }

// From this slice size on, a capture whose slices add up to the block copier's streaming size
// copies with streaming stores; smaller slices gain too little past the fence that each
// streaming copy ends with.
constexpr std::uint64_t STREAMING_SLICE_MIN = 4096;

// The bytes that all slices of a batch copy, saturated: whether the image that a capture
// writes can stay in the caches. Read only when a slice is long enough to stream.
std::uint64_t batch_bytes(std::span<const package::HostSlice> slices) noexcept {
  std::uint64_t total = 0;
  for (const package::HostSlice& slice : slices) {
    total = saturating_add(total, slice.size);
  }
  return total;
}

}  // namespace

Result<ByteRange> host_slice_range(const PageTable& pages, const package::HostSlice& slice) {
  const auto entry = pages.find(slice.page);
  if (entry == pages.end()) {
    return std::unexpected(refusal_error(Refusal::missing_page, slice.page));
  }
  const auto range = page_range(entry->second, slice);
  if (!range) {
    return std::unexpected(refusal_error(range.error(), slice.page));
  }
  return *range;
}

Result<void> capture_output(const HostBuffer& storage, const PageTable& pages,
                            std::span<const package::HostSlice> slices, HostDataImage& output) {
  return capture_output_with(block_copier(), storage, pages, slices, output);
}

Result<void> capture_output_with(const BlockCopier& copier, const HostBuffer& storage,
                                 const PageTable& pages, std::span<const package::HostSlice> slices,
                                 HostDataImage& output) {
  // The device wrote the staging bytes; none of them may be read before this point.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  // Pointers, sizes and the count live in locals: a copy may alias any byte in memory, so the
  // compiler would otherwise read them again, and store the count, around every copy.
  const std::uint8_t* const staging = storage.bytes().data();
  const std::uint64_t staging_size = storage.bytes().size();
  std::uint8_t* const image = output.bytes.data();
  const std::uint64_t image_size = output.bytes.size();
  std::uint64_t count = output.capture_count;
  // A refusal keeps the slices before it counted. The count goes in by value: a reference would
  // keep it in memory through the loop.
  const auto refuse = [&output](std::uint64_t counted, DriverError error) -> Result<void> {
    output.capture_count = counted;
    return std::unexpected(std::move(error));
  };

  PageCursor page;
  const std::uint8_t* page_bytes = staging;
  std::uint64_t streamed_batch = 0;  // batch_bytes, once a slice may stream
  for (const package::HostSlice& slice : slices) {
    const std::uint64_t size = slice.size;
    // The page and the bounds of the cursor in one test: `|`, not `||`, so that they make one
    // branch. Once size <= fits, neither difference wraps.
    const unsigned elsewhere = bit(std::uint64_t{slice.page} != page.index) |
                               bit(size > page.fits) | bit(slice.page_offset > page.room - size) |
                               bit(slice.file_offset > image_size - size);
    if (elsewhere != 0) [[unlikely]] {
      const auto entered = enter_page(pages, slice, staging_size, image_size);
      if (!entered) {
        return refuse(count, refusal_error(entered.error(), slice.page));
      }
      page = *entered;
      page_bytes = staging + page.offset;
    }
    std::uint8_t* const to = image + slice.file_offset;
    const std::uint8_t* const from = page_bytes + slice.page_offset;
    if (size <= SHORT_COPY_MAX) [[likely]] {
      copy_short(to, from, size);
    } else {
      if (size >= STREAMING_SLICE_MIN && streamed_batch == 0) {
        streamed_batch = batch_bytes(slices);
      }
      const bool streaming =
          size >= STREAMING_SLICE_MIN && streamed_batch >= copier.streaming_min_bytes;
      (streaming ? copier.streaming : copier.cached)(to, from, size);
    }
    ++count;
  }
  output.capture_count = count;
  return {};
}

}  // namespace vyr::driver
