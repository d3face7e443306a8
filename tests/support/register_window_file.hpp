// A 512 KiB file that stands in for a device's register window: the Device under test maps it
// shared, and the test sees every register through a second shared mapping of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vyr/driver/device.hpp>

#include "tile_register_map.hpp"

namespace vyr::test {

class RegisterWindowFile {
 public:
  RegisterWindowFile();
  RegisterWindowFile(const RegisterWindowFile&) = delete;
  RegisterWindowFile& operator=(const RegisterWindowFile&) = delete;
  ~RegisterWindowFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The test's own mapping of the file, to tell it apart from a Device's.
  [[nodiscard]] const void* own_mapping() const noexcept { return words_; }

  // Opens a Device on the file; fails the current test when that does not work.
  [[nodiscard]] driver::Device open_device() const;

  // Word access through the test's own mapping; safe to use from a second thread.
  [[nodiscard]] std::uint32_t word(std::uint32_t offset) const noexcept;
  void set_word(std::uint32_t offset, std::uint32_t value) noexcept;
  [[nodiscard]] std::uint32_t tile_register(std::uint16_t tile,
                                            std::uint32_t index) const noexcept {
    return word(tile_register_offset(tile, index));
  }
  void set_tile_register(std::uint16_t tile, std::uint32_t index, std::uint32_t value) noexcept {
    set_word(tile_register_offset(tile, index), value);
  }

 private:
  std::filesystem::path path_;
  std::uint32_t* words_ = nullptr;
};

}  // namespace vyr::test
