#include <sys/mman.h>

#include <cstring>
#include <utility>
#include <vyr/driver/host_buffer.hpp>

namespace vyr::driver {

Result<HostBuffer> HostBuffer::create(std::uint64_t size) {
  // MAP_POPULATE faults every page in now rather than on the device's first access; no
  // MAP_LOCKED and no mlock: the pages are made present, not locked.
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) {
    return std::unexpected(io_error("allocate pinned host buffer"));
  }
  // Fresh anonymous memory reads as zero already; writing it touches every page once more,
  // so that none is left for the kernel to supply later.
  std::memset(mapping, 0, size);
  return HostBuffer(static_cast<std::uint8_t*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    const HostBuffer released(std::move(*this));
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data != nullptr) {
    // The result is not examined: there is nothing a destructor could do about a refusal.
    ::munmap(data, size);
  }
}

}  // namespace vyr::driver
