#include "host_staging.hpp"

#include <atomic>
#include <utility>

#include "block_copy.hpp"
#include "error_text.hpp"
#include "saturating.hpp"

namespace vyr::driver {

namespace {

// Why a slice has no staging range.
enum class Refusal : std::uint8_t { missing_page, exceeds_page };

[[gnu::cold]] DriverError refusal_error(Refusal refusal, std::uint32_t page) {
  return invalid_error(error_text::with_decimal(
      refusal == Refusal::missing_page ? "missing host page " : "host slice exceeds page ", page));
}

[[gnu::cold]] DriverError exceeds_staging_error() {
  return invalid_error("host slice exceeds staging buffer");
}

[[gnu::cold]] DriverError exceeds_image_error() {
  return invalid_error("host slice exceeds host data image");
}

// Resolves slices against one page table. Slices of one batch mostly walk through a page in
// order, so the entry found last is kept and saves a hash lookup; it is kept by value, so that
// the copies of a capture, which may alias anything, do not force it to be read again. The
// result carries no error text: building one is left to the cold path, so that the hot loop
// holds nothing that needs destroying.
class SliceResolver {
 public:
  explicit SliceResolver(const PageTable& pages) noexcept : pages_(pages) {}

  // page_offset <= end <= page.size, so for a page inside the staging buffer neither sum of the
  // range can overflow; for one that is not, saturation keeps start <= end and the end beyond
  // every buffer.
  [[nodiscard]] std::expected<ByteRange, Refusal> operator()(const package::HostSlice& slice) {
    if (!found_ || slice.page != index_) {
      const auto entry = pages_.find(slice.page);
      if (entry == pages_.end()) {
        return std::unexpected(Refusal::missing_page);
      }
      page_ = entry->second;
      index_ = slice.page;
      found_ = true;
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(slice.page_offset, slice.size, &end) || end > page_.size) {
      return std::unexpected(Refusal::exceeds_page);
    }
    return ByteRange{saturating_add(page_.offset, slice.page_offset),
                     saturating_add(page_.offset, end)};
  }

 private:
  const PageTable& pages_;
  HostPageRange page_{};
  std::uint32_t index_ = 0;
  bool found_ = false;
};

}  // namespace

Result<ByteRange> host_slice_range(const PageTable& pages, const package::HostSlice& slice) {
  const auto range = SliceResolver(pages)(slice);
  if (!range) {
    return std::unexpected(refusal_error(range.error(), slice.page));
  }
  return *range;
}

Result<void> capture_output(const HostBuffer& storage, const PageTable& pages,
                            std::span<const package::HostSlice> slices, HostDataImage& output) {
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

  SliceResolver resolve(pages);
  for (const package::HostSlice& slice : slices) {
    const auto source = resolve(slice);
    if (!source) {
      return refuse(count, refusal_error(source.error(), slice.page));
    }
    // No mapping reaches 2^64 - 1 bytes, so a saturated end is always refused here, and an
    // accepted range is exactly `slice.size` bytes long.
    if (source->end > staging_size) {
      return refuse(count, exceeds_staging_error());
    }
    std::uint64_t destination_end = 0;
    if (__builtin_add_overflow(slice.file_offset, slice.size, &destination_end) ||
        destination_end > image_size) {
      return refuse(count, exceeds_image_error());
    }
    if (slice.size != 0) {
      copy_block(image + slice.file_offset, staging + source->start, slice.size);
    }
    ++count;
  }
  output.capture_count = count;
  return {};
}

}  // namespace vyr::driver
