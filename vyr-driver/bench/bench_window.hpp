// A temp file the size of the register window, opened as a Device and mapped a second time for
// the hand-written baselines. The file is removed at once; the two mappings keep it alive.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vyr/driver/device.hpp>

namespace vyr::bench {

class BenchWindow {
 public:
  BenchWindow() {
    std::string name = (std::filesystem::temp_directory_path() / "vyr-bench-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0 || ::ftruncate(fd, driver::REGISTER_WINDOW_SIZE) != 0) {
      throw std::runtime_error("cannot create the window file");
    }
    void* mapping =
        ::mmap(nullptr, driver::REGISTER_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    auto device = driver::Device::open(name);
    std::filesystem::remove(name);
    if (mapping == MAP_FAILED || !device) {
      throw std::runtime_error("cannot map the window file");
    }
    words_ = static_cast<std::uint32_t*>(mapping);
    device_.emplace(std::move(device).value());
  }
  BenchWindow(const BenchWindow&) = delete;
  BenchWindow& operator=(const BenchWindow&) = delete;
  ~BenchWindow() {
    device_.reset();
    ::munmap(words_, driver::REGISTER_WINDOW_SIZE);
  }

  [[nodiscard]] const driver::Device& device() const { return *device_; }
  // The second mapping of the window, for the library's sequences on their own.
  [[nodiscard]] std::uint8_t* mapping() const { return reinterpret_cast<std::uint8_t*>(words_); }
  // The raw word at a byte offset of the window.
  [[nodiscard]] volatile std::uint32_t* word(std::uint32_t offset) const {
    return words_ + offset / 4;
  }
  // The first debug register of a tile; index it by register.
  [[nodiscard]] volatile std::uint32_t* tile(std::uint16_t physical_tile) const {
    return word(driver::tile_debug::register_offset(physical_tile, 0));
  }

 private:
  std::uint32_t* words_ = nullptr;
  std::optional<driver::Device> device_;
};

}  // namespace vyr::bench
