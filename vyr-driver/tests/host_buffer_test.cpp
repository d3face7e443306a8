#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vyr/driver/host_buffer.hpp>

// This test executable defines mmap and munmap itself, so that the exact requests made by the
// library can be seen. Both go straight to the system calls and, while a SyscallLog is active on
// the calling thread, record their arguments (fixed arrays: no allocation inside mmap).
namespace {

struct MapRequest {
  void* address;
  std::size_t length;
  int protection;
  int flags;
  int fd;
  off_t offset;
};

struct UnmapRequest {
  void* address;
  std::size_t length;
};

struct SyscallLog {
  std::array<MapRequest, 8> maps{};
  std::size_t map_count = 0;
  std::array<UnmapRequest, 8> unmaps{};
  std::size_t unmap_count = 0;
};

thread_local SyscallLog* active_log = nullptr;

class RecordSyscalls {
 public:
  RecordSyscalls() noexcept { active_log = &log; }
  RecordSyscalls(const RecordSyscalls&) = delete;
  RecordSyscalls& operator=(const RecordSyscalls&) = delete;
  ~RecordSyscalls() { active_log = nullptr; }

  SyscallLog log;
};

}  // namespace

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) noexcept {
  const long result = syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (SyscallLog* log = active_log; log != nullptr && log->map_count < log->maps.size()) {
    log->maps[log->map_count++] = MapRequest{address, length, protection, flags, fd, offset};
  }
  return reinterpret_cast<void*>(result);  // NOLINT: the raw call returns the address as a long
}

extern "C" int munmap(void* address, std::size_t length) noexcept {
  if (SyscallLog* log = active_log; log != nullptr && log->unmap_count < log->unmaps.size()) {
    log->unmaps[log->unmap_count++] = UnmapRequest{address, length};
  }
  return static_cast<int>(syscall(SYS_munmap, address, length));
}

namespace {

using vyr::driver::DriverError;
using vyr::driver::HostBuffer;

constexpr std::uint64_t PAGE = 4096;

bool is_mapped(const void* address) {
  // msync refuses an address that no mapping covers with ENOMEM.
  void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(PAGE - 1));
  return msync(page, 1, MS_ASYNC) == 0;
}

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) {
    ++lines;
  }
  return lines;
}

// The smaps entry of the mapping that holds `address`, or nothing.
std::optional<std::string> smaps_entry(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::optional<std::string> entry;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    char dash = 0;
    std::istringstream fields(line);
    // Headers read "low-high perms ..."; the other lines start with a field name and a colon.
    if (fields >> std::hex >> low >> dash >> high && dash == '-' && fields.peek() == ' ') {
      if (entry) {
        return entry;
      }
      if (low <= wanted && wanted < high) {
        entry.emplace();
      }
    }
    if (entry) {
      *entry += line + '\n';
    }
  }
  return entry;
}

HostBuffer create(std::uint64_t size) {
  auto buffer = HostBuffer::create(size);
  if (!buffer) {
    ADD_FAILURE() << "HostBuffer::create(" << size << ") failed: " << buffer.error();
    std::abort();
  }
  return std::move(*buffer);
}

TEST(HostBuffer, RequestsOnePrivateAnonymousPrefaultedMappingAndUnmapsItWithTheRequestedLength) {
  constexpr std::uint64_t size = 3 * PAGE + 5;
  RecordSyscalls record;
  const std::uint8_t* data = nullptr;
  {
    const HostBuffer buffer = create(size);
    data = buffer.bytes().data();
    ASSERT_EQ(record.log.map_count, 1U);
    const MapRequest& map = record.log.maps[0];
    EXPECT_EQ(map.address, nullptr);
    EXPECT_EQ(map.length, size);
    EXPECT_EQ(map.protection, 3);  // PROT_READ | PROT_WRITE
    EXPECT_EQ(map.flags, 0x8022);  // MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, no MAP_LOCKED
    EXPECT_EQ(map.fd, -1);
    EXPECT_EQ(map.offset, 0);
    EXPECT_EQ(record.log.unmap_count, 0U);

    // Every page is present; the mapping (which the kernel may have merged with a neighbour of
    // the same kind) is private, writable and not locked.
    std::array<unsigned char, 4> resident{};
    ASSERT_EQ(mincore(const_cast<std::uint8_t*>(data), size, resident.data()), 0);
    for (const unsigned char page : resident) {
      EXPECT_EQ(page & 1U, 1U);
    }
    const auto entry = smaps_entry(data);
    ASSERT_TRUE(entry.has_value());
    EXPECT_THAT(*entry, testing::HasSubstr(" rw-p "));
    EXPECT_THAT(*entry, testing::ContainsRegex("\nLocked: +0 kB\n"));
    EXPECT_THAT(*entry, testing::Not(testing::ContainsRegex("VmFlags:.* lo")));
  }
  ASSERT_EQ(record.log.unmap_count, 1U);
  EXPECT_EQ(record.log.unmaps[0].address, data);
  EXPECT_EQ(record.log.unmaps[0].length, size);
  EXPECT_FALSE(is_mapped(data));
}

TEST(HostBuffer, SpansCoverExactlyTheRequestedSizeAllZero) {
  for (const std::uint64_t size :
       {std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{128}, PAGE, PAGE + 1, 16 * PAGE}) {
    SCOPED_TRACE(size);
    HostBuffer buffer = create(size);
    const std::span<const std::uint8_t> bytes = std::as_const(buffer).bytes();
    const std::span<std::uint8_t> bytes_mut = buffer.bytes_mut();
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes_mut.size(), size);
    EXPECT_EQ(bytes.data(), bytes_mut.data());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % PAGE, 0U);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(HostBuffer, BytesWrittenThroughBytesMutReadBackThroughBytes) {
  HostBuffer buffer = create(128);
  const std::uint8_t written[] = {1, 2, 3, 4};
  std::copy(std::begin(written), std::end(written), buffer.bytes_mut().begin() + 40);
  const std::span<const std::uint8_t> bytes = std::as_const(buffer).bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 40 && i < 44 ? written[i - 40] : 0) << "offset " << i;
  }
}

TEST(HostBuffer, RefusedMappingIsAnIoErrorAndLeavesNoMappingBehind) {
  const struct {
    std::uint64_t size;
    int errno_value;
  } cases[] = {
      {0, EINVAL},
      {std::uint64_t{1} << 62, ENOMEM},  // beyond the address space
      {std::numeric_limits<std::uint64_t>::max(), ENOMEM},
  };
  for (const auto& [size, errno_value] : cases) {
    SCOPED_TRACE(size);
    // A first round lets the allocator map whatever it needs for the error and for reading
    // the maps; the second must then leave the count unchanged.
    (void)HostBuffer::create(size);
    (void)mapping_count();
    const std::size_t mappings_before = mapping_count();
    RecordSyscalls record;
    const auto buffer = HostBuffer::create(size);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_EQ(buffer.error(),
              (DriverError{DriverError::Io{"allocate pinned host buffer",
                                           std::error_code(errno_value, std::system_category())}}));
    EXPECT_EQ(record.log.map_count, 1U);
    EXPECT_EQ(record.log.unmap_count, 0U);
    EXPECT_EQ(mapping_count(), mappings_before);
  }
}

TEST(HostBuffer, MovingHandsOnTheMappingAndOnlyTheLastOwnerUnmapsIt) {
  RecordSyscalls record;
  const std::uint8_t* first_data = nullptr;
  const std::uint8_t* second_data = nullptr;
  {
    HostBuffer first = create(100);
    first_data = first.bytes().data();
    first.bytes_mut()[7] = 42;

    HostBuffer moved(std::move(first));
    EXPECT_TRUE(first.bytes().empty());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.bytes().data(), first_data);
    EXPECT_EQ(moved.bytes().size(), 100U);
    EXPECT_EQ(moved.bytes()[7], 42);

    HostBuffer second = create(PAGE + 1);
    second_data = second.bytes().data();
    // Assigning over a buffer releases the mapping it held, at once.
    second = std::move(moved);
    ASSERT_EQ(record.log.unmap_count, 1U);
    EXPECT_EQ(record.log.unmaps[0].address, second_data);
    EXPECT_EQ(record.log.unmaps[0].length, PAGE + 1);
    EXPECT_EQ(second.bytes().data(), first_data);
    EXPECT_EQ(second.bytes().size(), 100U);

    HostBuffer& alias = second;
    second = std::move(alias);  // self-move keeps the mapping
    EXPECT_EQ(second.bytes().data(), first_data);
    EXPECT_EQ(record.log.unmap_count, 1U);
    EXPECT_TRUE(is_mapped(first_data));
  }
  // `first` and `moved` owned nothing any more; `second` unmapped the one mapping it held.
  ASSERT_EQ(record.log.unmap_count, 2U);
  EXPECT_EQ(record.log.unmaps[1].address, first_data);
  EXPECT_EQ(record.log.unmaps[1].length, 100U);
  EXPECT_FALSE(is_mapped(first_data));
}

// Whichever way a buffer is moved, the source gives up the mapping: destroying it first unmaps
// nothing, and the target's bytes stay mapped and usable.
TEST(HostBuffer, DestroyingTheMovedFromSourceFirstLeavesTheTargetUsable) {
  const struct {
    const char* name;
    std::function<void(std::optional<HostBuffer>& target, HostBuffer& source)> move;
  } moves[] = {
      {"construction", [](std::optional<HostBuffer>& target,
                          HostBuffer& source) { target.emplace(std::move(source)); }},
      {"assignment over another buffer",
       [](std::optional<HostBuffer>& target, HostBuffer& source) {
         target.emplace(create(PAGE + 1));
         *target = std::move(source);
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    std::optional<HostBuffer> source(create(100));
    std::uint8_t* data = source->bytes_mut().data();
    source->bytes_mut()[7] = 42;
    std::optional<HostBuffer> target;
    move(target, *source);
    EXPECT_TRUE(source->bytes().empty());
    {
      RecordSyscalls record;
      source.reset();
      EXPECT_EQ(record.log.unmap_count, 0U);
    }
    ASSERT_TRUE(is_mapped(data));
    ASSERT_EQ(target->bytes().data(), data);
    EXPECT_EQ(target->bytes().size(), 100U);
    EXPECT_EQ(target->bytes()[7], 42);
    target->bytes_mut()[99] = 7;
    EXPECT_EQ(target->bytes()[99], 7);
    RecordSyscalls record;
    target.reset();
    ASSERT_EQ(record.log.unmap_count, 1U);
    EXPECT_EQ(record.log.unmaps[0].address, data);
    EXPECT_FALSE(is_mapped(data));
  }
}

}  // namespace
