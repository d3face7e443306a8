/*
 * Runs Device against a window backed by an ordinary file, so that whatever the handle does can be
 * seen from a second side. The tests reach the same bytes through the window's own mapping, and
 * read /proc/self/fd and /proc/self/maps to count what the handle holds. The first group checks
 * offsets, values and refusals through a shared fixture. The later ones open, move and destroy
 * handles themselves, because there the order of destruction is what is under test. The counts
 * cover the whole process, so a handle left open elsewhere on the same path would upset them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <allocation_counter.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <register_window_file.hpp>
#include <string>
#include <vector>
#include <vyr/driver/device.hpp>

namespace {

using vyr::driver::Device;
using vyr::driver::DriverError;
using vyr::test::RegisterWindowFile;

// The hex text is lower case without prefix or padding, as in "7fffd". Misaligned and
// out-of-window offsets give this same error, so a caller cannot tell the two apart from it.
DriverError offset_error(const std::string& hex) {
  return vyr::driver::invalid_error("configuration offset 0x" + hex);
}

// Open descriptors of this process that refer to `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The overload with an error code does not throw: an entry that cannot be read gives an empty
    // path, which does not match. The iterator's own descriptor is listed too, but it refers to
    // the fd directory.
    if (std::filesystem::read_symlink(entry.path(), error) == path) {
      ++count;
    }
  }
  return count;
}

// Mappings of this process that refer to `path`.
int mappings_of(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    // A line in maps ends with the path after padding blanks. Including the blank in the match
    // makes the whole path count, not just the tail of a longer one.
    if (line.ends_with(" " + path.string())) {
      ++count;
    }
  }
  return count;
}

// The count includes the descriptor that the iterator itself opens for the listing, so it is one
// too high each time. Compare two results with each other and do not use one as an absolute
// number.
int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

class DeviceWindow : public ::testing::Test {
 protected:
  // Fills the whole window with a pattern that differs in every word.
  void fill_pattern() {
    // Offsets stay below 0x80000 and leave the top byte at 0xa5, so no word is 0: the word at
    // 0x1234 becomes 0xa5001234. A stray write of 0, the value the refusal test uses, therefore
    // shows wherever it lands.
    for (std::uint32_t offset = 0; offset < vyr::driver::REGISTER_WINDOW_SIZE; offset += 4) {
      window.set_word(offset, 0xa5000000U ^ offset);
    }
  }
  bool pattern_intact() const {
    for (std::uint32_t offset = 0; offset < vyr::driver::REGISTER_WINDOW_SIZE; offset += 4) {
      if (window.word(offset) != (0xa5000000U ^ offset)) {
        return false;
      }
    }
    return true;
  }

  // The window is declared before the device because members are built in this order and destroyed
  // in reverse: the file has to exist when the device opens it, and the handle goes away first.
  RegisterWindowFile window;
  Device device = window.open_device();
};

TEST_F(DeviceWindow, CheckOffsetAcceptsAlignedOffsetsInsideTheWindow) {
  // 0x7fffc is the last whole word of the 0x80000-byte window, so it is the highest offset that
  // may pass.
  for (const std::uint32_t offset : {0U, 4U, 0x30000U, 0x7fff8U, 0x7fffcU}) {
    EXPECT_TRUE(device.check_offset(offset).has_value()) << std::hex << offset;
  }
}

TEST_F(DeviceWindow, CheckOffsetRefusesMisalignedBeforeOutOfBound) {
  // 0x7fffd to 0x7ffff start inside the window but are misaligned. 0xfffffffc is aligned, and
  // adding the word size to it in 32 bits gives 0, so a bound check written as offset + 4 would
  // let it through.
  const struct {
    std::uint32_t offset;
    const char* hex;
  } cases[] = {{1, "1"},
               {2, "2"},
               {3, "3"},
               {0x7fffd, "7fffd"},
               {0x7fffe, "7fffe"},
               {0x7ffff, "7ffff"},
               {0x80000, "80000"},
               {0x80001, "80001"},
               {0xfffffffc, "fffffffc"},
               {0xffffffff, "ffffffff"}};
  for (const auto& [offset, hex] : cases) {
    const auto checked = device.check_offset(offset);
    ASSERT_FALSE(checked.has_value()) << hex;
    EXPECT_EQ(checked.error(), offset_error(hex));
  }
}

TEST_F(DeviceWindow, ConfigAccessReachesTheMappedWordAtThatOffset) {
  ASSERT_TRUE(device.write_config(0, 0x11223344).has_value());
  ASSERT_TRUE(device.write_config(0x7fffc, 0xdeadbeef).has_value());
  EXPECT_EQ(window.word(0), 0x11223344U);
  EXPECT_EQ(window.word(0x7fffc), 0xdeadbeefU);
  // The neighbour of the first word still holds 0, so the write at offset 0 covered no more than
  // its four bytes.
  EXPECT_EQ(window.word(4), 0U);

  window.set_word(0x1234, 0xcafef00d);
  EXPECT_EQ(device.read_config(0x1234), 0xcafef00dU);
}

TEST_F(DeviceWindow, TileDebugRegistersLieAtTheirComputedOffsets) {
  ASSERT_TRUE(device.write_tile_debug(0, 1, 0x40).has_value());
  EXPECT_EQ(window.word(0x30004), 0x40U);
  EXPECT_EQ(device.read_tile_debug(0, 1), 0x40U);

  // The offset is 0x30000 + tile * 0x40 + index * 4: tile 3, index 8 gives 0x30000 + 0xc0 + 0x20 =
  // 0x300e0. Tile 0 with index 16 lands on the same word as tile 1 with index 0, so an index past
  // 15 is not refused by itself; the resulting offset decides.
  const struct {
    std::uint16_t tile;
    std::uint32_t index;
    std::uint32_t offset;
  } cases[] = {{3, 8, 0x300e0}, {5119, 15, 0x7fffc}, {0, 16, 0x30040}, {1, 0, 0x30040}};
  for (const auto& [tile, index, offset] : cases) {
    window.set_word(offset, 0x5a000000U | offset);
    EXPECT_EQ(device.read_tile_debug(tile, index), 0x5a000000U | offset) << tile << "/" << index;
    ASSERT_TRUE(device.write_tile_debug(tile, index, ~offset).has_value());
    EXPECT_EQ(window.word(offset), ~offset);
  }
}

TEST_F(DeviceWindow, RefusedAccessTouchesNothing) {
  fill_pattern();
  // The first offset past the window is reached by the tile alone (5120 * 0x40 + 0x30000 =
  // 0x80000) and by the index alone (tile 5119, index 16). Tile 65535 gives 0x42ffc0, which shows
  // that the product is not cut to the tile's 16 bits.
  const struct {
    std::uint16_t tile;
    std::uint32_t index;
    const char* hex;
  } tiles[] = {{5120, 0, "80000"}, {65535, 0, "42ffc0"}, {5119, 16, "80000"}};
  for (const auto& [tile, index, hex] : tiles) {
    const auto read = device.read_tile_debug(tile, index);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), offset_error(hex));
    const auto written = device.write_tile_debug(tile, index, 0);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), offset_error(hex));
  }
  for (const std::uint32_t offset : {2U, 0x7fffdU, 0x80000U}) {
    EXPECT_FALSE(device.write_config(offset, 0).has_value());
    EXPECT_FALSE(device.read_config(offset).has_value());
  }
  EXPECT_TRUE(pattern_intact());
}

TEST_F(DeviceWindow, SuccessfulAccessAllocatesNothing) {
  // Counting starts after the fixture has opened the device, so allocations made by the open are
  // left out.
  const vyr::test::AllocationCounter counter;
  std::uint32_t sum = 0;
  for (std::uint32_t offset = 0; offset < 0x100; offset += 4) {
    sum += device.write_config(offset, offset).has_value() ? 1U : 0U;
    sum += device.read_config(offset).value_or(0);
    sum += device.write_tile_debug(7, 9, 6).has_value() ? 1U : 0U;
    sum += device.read_tile_debug(7, 8).value_or(0);
  }
  // The sum proves that the loop did real work: over 64 rounds the successful writes add 128 and
  // the configuration reads add 0 + 4 + ... + 252 = 8064. Without it, calls that fail without
  // allocating could pass as well.
  EXPECT_EQ(counter.count(), 0U);
  EXPECT_NE(sum, 0U);
}

TEST(DeviceOpen, OwnsOneCloseOnExecDescriptorAndOneMappingUntilDestroyed) {
  const RegisterWindowFile window;
  {
    Device device = window.open_device();
    // A count of 1 also shows that the window object keeps no descriptor of its own, which is why
    // the count can fall to 0 after the block.
    EXPECT_EQ(descriptors_on(window.path()), 1);
    EXPECT_EQ(mappings_of(window.path()), 2);  // the device's and the test's own
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == window.path()) {
        const int fd = std::stoi(entry.path().filename().string());
        // Close-on-exec keeps the descriptor out of programs that this process starts. A shared
        // writable mapping needs a descriptor opened for both reading and writing.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
      }
    }

    Device moved(std::move(device));
    ASSERT_TRUE(moved.write_config(8, 42).has_value());
    EXPECT_EQ(window.word(8), 42U);
    Device assigned = window.open_device();
    // One descriptor belongs to the moved handle and one to the new one; the emptied source adds
    // none.
    EXPECT_EQ(descriptors_on(window.path()), 2);
    assigned = std::move(moved);  // releases the handle it held before
    EXPECT_EQ(descriptors_on(window.path()), 1);
    EXPECT_EQ(mappings_of(window.path()), 2);
    EXPECT_EQ(assigned.read_config(8), 42U);
  }
  EXPECT_EQ(descriptors_on(window.path()), 0);
  EXPECT_EQ(mappings_of(window.path()), 1);
}

// Whichever way a handle is moved, the target owns the descriptor and the mapping and the
// source owns nothing: destroying the source first releases nothing, and the target still
// reaches the window.
TEST(DeviceMove, DestroyingTheSourceFirstLeavesTheTargetUsable) {
  // The target is an optional so that one case can construct it straight from the source, while
  // the other first fills it with a handle that the assignment has to release.
  const struct {
    const char* name;
    std::function<void(std::optional<Device>& target, Device& source)> move;
  } moves[] = {
      {"construction",
       [](std::optional<Device>& target, Device& source) { target.emplace(std::move(source)); }},
      {"assignment over a handle on another window",
       [](std::optional<Device>& target, Device& source) {
         const RegisterWindowFile other;
         target.emplace(other.open_device());
         *target = std::move(source);
         // These counts are taken while the other window still exists, so it must be the
         // assignment, not the end of the lambda, that gave up the old handle.
         EXPECT_EQ(descriptors_on(other.path()), 0);
         EXPECT_EQ(mappings_of(other.path()), 1);  // the test's own
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    RegisterWindowFile window;
    std::optional<Device> source(window.open_device());
    std::optional<Device> target;
    move(target, *source);
    ASSERT_TRUE(target.has_value());
    // The emptied source is destroyed while the target is alive. Had it kept the descriptor number
    // or the mapping address, the counts below would already have dropped.
    source.reset();
    ASSERT_EQ(descriptors_on(window.path()), 1);
    ASSERT_EQ(mappings_of(window.path()), 2);  // the target's and the test's own
    ASSERT_TRUE(target->write_config(8, 42).has_value());
    EXPECT_EQ(window.word(8), 42U);
    window.set_word(12, 0x5a5a);
    EXPECT_EQ(target->read_config(12), 0x5a5aU);
    target.reset();
    EXPECT_EQ(descriptors_on(window.path()), 0);
    EXPECT_EQ(mappings_of(window.path()), 1);
  }
}

TEST(DeviceMove, SelfMoveAssignmentKeepsTheHandle) {
  const RegisterWindowFile window;
  Device device = window.open_device();
  // Going through a reference gives a self-move without the same name on both sides, which
  // compilers warn about. An assignment that released its own handle before taking over the
  // source's would end with nothing here.
  Device& alias = device;
  device = std::move(alias);
  ASSERT_EQ(descriptors_on(window.path()), 1);
  ASSERT_EQ(mappings_of(window.path()), 2);
  ASSERT_TRUE(device.write_config(8, 42).has_value());
  EXPECT_EQ(device.read_config(8), 42U);
}

// Run in a child that has closed its standard input, so that the open gets descriptor 0: a
// handle on descriptor 0 works, is handed on by a move, and its destruction closes it. The exit
// code tells which step failed.
int open_on_descriptor_zero(const RegisterWindowFile& window) {
  ::close(0);
  // Declared outside the block so that it outlives the handle it is moved from.
  std::optional<Device> device;
  {
    // POSIX gives an open the lowest free descriptor number, which is 0 once standard input is
    // closed.
    auto opened = Device::open(window.path());
    if (!opened) {
      std::cerr << "open failed: " << opened.error() << "\n";
      return 1;
    }
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/self/fd/0", error) != window.path()) {
      std::cerr << "descriptor 0 is not the device\n";
      return 2;
    }
    device.emplace(std::move(*opened));
  }  // the moved-from handle is destroyed here
  // F_GETFD fails with -1 on a closed descriptor. This catches a moved-from handle that marks
  // itself empty with 0 instead of a negative number and then closes descriptor 0 in its
  // destructor.
  if (::fcntl(0, F_GETFD) == -1 || !device->write_config(8, 42).has_value() ||
      window.word(8) != 42) {
    std::cerr << "the handle on descriptor 0 does not work after a move\n";
    return 3;
  }
  device.reset();
  // One mapping has to remain, the window's own. A destructor that took 0 to mean "no descriptor"
  // would leave the descriptor open and end here.
  if (::fcntl(0, F_GETFD) != -1 || mappings_of(window.path()) != 1) {
    std::cerr << "destroying the handle left descriptor 0 or the mapping behind\n";
    return 4;
  }
  return 0;
}

TEST(DeviceOpenDeathTest, WorksOnDescriptorZero) {
  const RegisterWindowFile window;
  // The steps run in a child process, so closing standard input does not affect the other tests.
  // _Exit passes the step number on as exit code without running exit handlers; the messages are
  // not lost, since cerr is unbuffered.
  EXPECT_EXIT(std::_Exit(open_on_descriptor_zero(window)), ::testing::ExitedWithCode(0), "");
}

TEST(DeviceOpen, MissingNodeIsAnOpenError) {
  const auto device = Device::open("/nonexistent/vyr/device");
  ASSERT_FALSE(device.has_value());
  const auto* io = std::get_if<DriverError::Io>(&device.error().value);
  // get_if gives null when the error is another variant, so this must stop the test before the
  // pointer is used.
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->operation, "open device");
  EXPECT_EQ(io->source.value(), ENOENT);
}

TEST(DeviceOpen, UnmappableNodeIsAMapErrorAndLeavesNoDescriptor) {
  // A FIFO opens read-write without blocking but cannot be mapped.
  const auto fifo =
      std::filesystem::temp_directory_path() / ("vyr-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both counts are taken and the FIFO is removed before the first check on the result, because a
  // failing ASSERT leaves the test at once and would leave the FIFO behind.
  const int before = open_descriptors();
  const auto device = Device::open(fifo);
  const int after = open_descriptors();
  std::filesystem::remove(fifo);

  ASSERT_FALSE(device.has_value());
  const auto* io = std::get_if<DriverError::Io>(&device.error().value);
  ASSERT_NE(io, nullptr);
  // The operation name tells that the open had succeeded and the mapping failed, so there was a
  // descriptor to give back.
  EXPECT_EQ(io->operation, "map register window");
  EXPECT_EQ(io->source.value(), ENODEV);
  EXPECT_EQ(after, before);
}

// A regular file shorter than the window would map and then fault on the first access past its
// end: it is refused before mapping, and its descriptor closed. A file of exactly the window's
// size opens.
TEST(DeviceOpen, RegularFileShorterThanTheWindowIsRefused) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vyr-short-" + std::to_string(::getpid()));
  // 0x7fffc is one word short of the window and is refused; 0x81000 is larger and opens, so the
  // size is a minimum and not an exact match.
  const struct {
    std::uintmax_t size;
    bool opens;
  } cases[] = {{0, false}, {4096, false}, {0x7fffc, false}, {0x80000, true}, {0x81000, true}};
  for (const auto& [size, opens] : cases) {
    // Opening the stream truncates the file, and growing it again fills it with zeros. Without
    // this the last case would read the 0x5a5a5a5a that the case before it wrote at 0x7fffc.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    const int before = open_descriptors();
    auto device = Device::open(path);
    if (opens) {
      ASSERT_TRUE(device.has_value()) << size << ": " << device.error();
      EXPECT_EQ(device->read_config(0x7fffc), 0U);
      ASSERT_TRUE(device->write_config(0x7fffc, 0x5a5a5a5a).has_value());
    } else {
      // Code 22 is EINVAL. The refusal carries the same operation name as a failed mapping, so
      // callers handle both in one way.
      EXPECT_EQ(device, std::unexpected(DriverError{DriverError::Io{
                            "map register window", std::error_code(22, std::system_category())}}))
          << size;
      EXPECT_EQ(open_descriptors(), before) << size;
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
