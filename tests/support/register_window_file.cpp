/*
 * Backs a register window with a temporary file mapped as shared memory, so that a device opened
 * on its path and the word accessors here work on the same file.
 */
#include "register_window_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vyr::test {

RegisterWindowFile::RegisterWindowFile() {
  std::string name = (std::filesystem::temp_directory_path() / "vyr-window-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    throw std::system_error(errno, std::system_category(), "mkstemp");
  }
  path_ = name;
  if (::ftruncate(fd, driver::REGISTER_WINDOW_SIZE) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::system_category(), "ftruncate");
  }
  void* mapping =
      ::mmap(nullptr, driver::REGISTER_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid once the descriptor is closed; the saved errno matters only if mmap
  // failed.
  const int error = errno;
  ::close(fd);
  if (mapping == MAP_FAILED) {
    throw std::system_error(error, std::system_category(), "mmap");
  }
  words_ = static_cast<std::uint32_t*>(mapping);
}

RegisterWindowFile::~RegisterWindowFile() {
  ::munmap(words_, driver::REGISTER_WINDOW_SIZE);
  // With an error code, remove reports failure without throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

driver::Device RegisterWindowFile::open_device() const {
  auto device = driver::Device::open(path_);
  if (!device) {
    // The return type cannot carry an error, so the failure is recorded before the process ends.
    ADD_FAILURE() << "Device::open failed: " << device.error();
    std::abort();
  }
  return std::move(device).value();
}

std::uint32_t RegisterWindowFile::word(std::uint32_t offset) const noexcept {
  // The offset counts bytes: 8 selects words_[2].
  return std::atomic_ref<std::uint32_t>(words_[offset / 4]).load();
}

void RegisterWindowFile::set_word(std::uint32_t offset, std::uint32_t value) noexcept {
  std::atomic_ref<std::uint32_t>(words_[offset / 4]).store(value);
}

}  // namespace vyr::test
