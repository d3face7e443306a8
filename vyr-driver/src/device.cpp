#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vyr/driver/device.hpp>

#include "error_text.hpp"

namespace vyr::driver {

namespace detail {
DriverError offset_error(std::uint32_t offset) {
  return invalid_error(error_text::with_hex("configuration offset 0x", offset));
}
}  // namespace detail

Result<Device> Device::open(const std::filesystem::path& path) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(io_error("open device"));
  }
  // A regular file shorter than the window would map, and the first access past its end would
  // raise SIGBUS. Refuse it as the kernel refuses a mapping larger than a device resource. A
  // device node reports no size and is left to mmap.
  struct stat status{};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size < static_cast<off_t>(REGISTER_WINDOW_SIZE)) {
    ::close(fd);
    return std::unexpected(DriverError{
        DriverError::Io{"map register window", std::error_code(EINVAL, std::system_category())}});
  }
  void* window = ::mmap(nullptr, REGISTER_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (window == MAP_FAILED) {
    DriverError error = io_error("map register window");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return Device(fd, static_cast<std::uint8_t*>(window));
}

Device::Device(Device&& other) noexcept
    : fd(std::exchange(other.fd, -1)), config(std::exchange(other.config, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    const Device released(std::move(*this));
    fd = std::exchange(other.fd, -1);
    config = std::exchange(other.config, nullptr);
  }
  return *this;
}

Device::~Device() {
  if (config != nullptr) {
    ::munmap(config, REGISTER_WINDOW_SIZE);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace vyr::driver
