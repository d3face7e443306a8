// A scripted, recording stand-in for the tile debug registers and the monotonic clock, for
// driving the tile debug sequences step by step. Header-only.
//
// Registers hold what was last written to them. A read returns, in turn, the values scripted
// for that register, then the stored value. A hook can run before any access (to move the
// clock, say). Every register access and every clock read is recorded in one shared trace, in
// order. A tile's block is checked against the register window as the hardware documents it,
// before an operation's first access; a refused block reaches nothing and is not recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>
#include <vyr/driver/detail/tile_debug_sequence.hpp>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>

#include "tile_register_map.hpp"

namespace vyr::test {

enum class Access { Read, Write, Clock };

struct TraceEntry {
  Access access = Access::Read;
  std::uint16_t tile = 0;
  std::uint32_t index = 0;
  std::uint32_t value = 0;
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TraceEntry& entry) {
  if (entry.access == Access::Clock) {
    return out << "clock";
  }
  out << (entry.access == Access::Read ? "read(" : "write(") << entry.tile << ", " << entry.index
      << ", 0x" << std::hex << entry.value << std::dec << ")";
  return out;
}

// Shorthands for expected traces.
[[nodiscard]] inline TraceEntry read_of(std::uint16_t tile, std::uint32_t index,
                                        std::uint32_t value) {
  return {Access::Read, tile, index, value};
}
[[nodiscard]] inline TraceEntry write_of(std::uint16_t tile, std::uint32_t index,
                                         std::uint32_t value) {
  return {Access::Write, tile, index, value};
}
inline const TraceEntry CLOCK_READ{Access::Clock, 0, 0, 0};

// A debug instruction as the tile sees it being issued: debug control 6, the context, the word,
// then the clock read that takes its deadline.
[[nodiscard]] inline std::vector<TraceEntry> issued(std::uint16_t tile, std::uint32_t context,
                                                    std::uint32_t word) {
  return {write_of(tile, reg::DEBUG_CONTROL, 6), write_of(tile, reg::DEBUG_CONTEXT, context),
          write_of(tile, reg::DEBUG_INSTRUCTION, word), CLOCK_READ};
}

// A debug instruction issued and found done at the first status read.
[[nodiscard]] inline std::vector<TraceEntry> instruction(std::uint16_t tile, std::uint32_t context,
                                                         std::uint32_t word) {
  auto entries = issued(tile, context, word);
  entries.push_back(read_of(tile, reg::DEBUG_STATUS, 0));
  return entries;
}

// Pieces of a trace, one after the other.
[[nodiscard]] inline std::vector<TraceEntry> sequence(
    std::initializer_list<std::vector<TraceEntry>> parts) {
  std::vector<TraceEntry> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class Trace {
 public:
  void record(const TraceEntry& entry) { entries_.push_back(entry); }
  void clear() { entries_.clear(); }
  [[nodiscard]] const std::vector<TraceEntry>& entries() const noexcept { return entries_; }

  // The register accesses alone, without the clock reads.
  [[nodiscard]] std::vector<TraceEntry> registers() const {
    std::vector<TraceEntry> accesses;
    for (const auto& entry : entries_) {
      if (entry.access != Access::Clock) {
        accesses.push_back(entry);
      }
    }
    return accesses;
  }
  // The accesses of one kind to one register.
  [[nodiscard]] std::vector<std::uint32_t> values(Access access, std::uint16_t tile,
                                                  std::uint32_t index) const {
    std::vector<std::uint32_t> found;
    for (const auto& entry : entries_) {
      if (entry.access == access && entry.tile == tile && entry.index == index) {
        found.push_back(entry.value);
      }
    }
    return found;
  }
  [[nodiscard]] std::vector<std::uint32_t> writes(std::uint16_t tile, std::uint32_t index) const {
    return values(Access::Write, tile, index);
  }
  [[nodiscard]] std::size_t count(Access access, std::uint16_t tile, std::uint32_t index) const {
    return values(access, tile, index).size();
  }
  [[nodiscard]] std::size_t clock_reads() const {
    std::size_t n = 0;
    for (const auto& entry : entries_) {
      n += entry.access == Access::Clock ? 1 : 0;
    }
    return n;
  }

 private:
  std::vector<TraceEntry> entries_;
};

// A monotonic clock that moves only when told: now() returns the current time, then advances
// it by the step (1 ms unless set), so that a wait that never ends in the script still ends.
class FakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  explicit FakeClock(Trace& trace) : trace_(&trace) {}

  time_point now() {
    trace_->record(CLOCK_READ);
    const time_point current = current_;
    current_ += step_;
    return current;
  }

  void set_step(duration step) noexcept { step_ = step; }
  void advance(duration by) noexcept { current_ += by; }
  [[nodiscard]] time_point current() const noexcept { return current_; }

 private:
  Trace* trace_;
  time_point current_ = time_point{} + std::chrono::hours(1);
  duration step_ = std::chrono::milliseconds(1);
};

class FakeTileRegisters {
 public:
  using Hook = std::function<void()>;

  explicit FakeTileRegisters(Trace& trace) : trace_(&trace) {}

  // The access interface of the tile debug sequences: a checked block, then accesses that
  // cannot fail.
  class Block {
   public:
    Block(FakeTileRegisters& registers, std::uint16_t tile) noexcept
        : registers_(&registers), tile_(tile) {}
    [[nodiscard]] std::uint32_t read(std::uint32_t index) const {
      return registers_->read(tile_, index);
    }
    void write(std::uint32_t index, std::uint32_t value) const {
      registers_->write(tile_, index, value);
    }

   private:
    FakeTileRegisters* registers_;
    std::uint16_t tile_;
  };

  // The block lies inside the window when its last word does; the error names the offset of
  // the first register to be accessed.
  [[nodiscard]] driver::Result<Block> block(std::uint16_t tile, std::uint32_t first_index) {
    ++blocks_checked_;
    if (tile_register_offset(tile, 15) > 0x7fffcU) {
      return std::unexpected(driver::detail::offset_error(tile_register_offset(tile, first_index)));
    }
    return Block(*this, tile);
  }

  // One recorded access; also what a test's work uses to touch a register.
  std::uint32_t read(std::uint16_t tile, std::uint32_t index) {
    run_hooks(Access::Read, tile, index);
    Register& reg = registers_[{tile, index}];
    std::uint32_t value = reg.stored;
    if (!reg.scripted.empty()) {
      value = reg.scripted.front();
      reg.scripted.pop_front();
    }
    trace_->record(read_of(tile, index, value));
    return value;
  }

  void write(std::uint16_t tile, std::uint32_t index, std::uint32_t value) {
    run_hooks(Access::Write, tile, index);
    registers_[{tile, index}].stored = value;
    trace_->record(write_of(tile, index, value));
  }

  // How many times an operation has checked a block.
  [[nodiscard]] std::size_t blocks_checked() const noexcept { return blocks_checked_; }

  // Set-up and inspection; none of these is recorded.
  void set(std::uint16_t tile, std::uint32_t index, std::uint32_t value) {
    registers_[{tile, index}].stored = value;
  }
  [[nodiscard]] std::uint32_t value(std::uint16_t tile, std::uint32_t index) const {
    const auto found = registers_.find({tile, index});
    return found == registers_.end() ? 0 : found->second.stored;
  }
  // The next reads of the register return these values in turn, then the stored value again.
  void script(std::uint16_t tile, std::uint32_t index, std::vector<std::uint32_t> reads) {
    auto& scripted = registers_[{tile, index}].scripted;
    scripted.insert(scripted.end(), reads.begin(), reads.end());
  }
  // Runs before the access of this kind to this register with the given number.
  void before(Access access, std::uint16_t tile, std::uint32_t index, std::size_t occurrence,
              Hook hook) {
    hooks_[{access, tile, index, occurrence}] = std::move(hook);
  }
  // Runs before every access of this kind to this register.
  void before_each(Access access, std::uint16_t tile, std::uint32_t index, Hook hook) {
    every_[{access, tile, index}] = std::move(hook);
  }

 private:
  struct Register {
    std::uint32_t stored = 0;
    std::deque<std::uint32_t> scripted;
  };
  using RegisterKey = std::pair<std::uint16_t, std::uint32_t>;
  using AccessKey = std::tuple<Access, std::uint16_t, std::uint32_t>;
  using OccurrenceKey = std::tuple<Access, std::uint16_t, std::uint32_t, std::size_t>;

  // Counts the access and runs its hooks.
  void run_hooks(Access access, std::uint16_t tile, std::uint32_t index) {
    const std::size_t occurrence = attempts_[{access, tile, index}]++;
    if (const auto hook = every_.find({access, tile, index}); hook != every_.end()) {
      hook->second();
    }
    if (const auto hook = hooks_.find({access, tile, index, occurrence}); hook != hooks_.end()) {
      hook->second();
    }
  }

  Trace* trace_;
  std::map<RegisterKey, Register> registers_;
  std::map<AccessKey, std::size_t> attempts_;
  std::map<OccurrenceKey, Hook> hooks_;
  std::map<AccessKey, Hook> every_;
  std::size_t blocks_checked_ = 0;
};

// One tile's debug registers and the clock, recording into one trace.
struct FakeTileDebug {
  FakeTileDebug() = default;
  FakeTileDebug(const FakeTileDebug&) = delete;
  FakeTileDebug& operator=(const FakeTileDebug&) = delete;
  FakeTileDebug(FakeTileDebug&&) = delete;
  FakeTileDebug& operator=(FakeTileDebug&&) = delete;
  ~FakeTileDebug() = default;

  Trace trace;
  FakeTileRegisters registers{trace};
  FakeClock clock{trace};
};

// The tile debug sequences of one tile context, run on the fake's registers and clock.
using FakeTileSequence = driver::detail::TileDebugSequence<FakeTileRegisters&, FakeClock&>;

[[nodiscard]] inline FakeTileSequence on_tile(FakeTileDebug& fake, std::uint16_t tile,
                                              std::uint32_t context) {
  return {fake.registers, fake.clock, tile, context};
}

}  // namespace vyr::test
