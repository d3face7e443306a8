// One tile played on a register window file, answering the Device under test at the moment of
// each access that the Device makes to its own mapping of that file.
//
// A second thread that watches the file cannot pace the Device from one debug instruction to
// the next: the Device reads the debug status register right after its three writes, and
// nothing in the file tells the watcher that the Device has taken the last "done", so it cannot
// turn the status back to busy in time. Here the Device's mapping is made inaccessible instead:
// each access faults, is let through for exactly one machine instruction (the trap flag), is
// recorded, and a write is answered before the Device's next instruction runs. So every debug
// instruction is done by the time the Device reads the status, every stop request is honoured
// before the Device's next state read, and the trace holds every access, in order, with no gap.
//
// x86-64 Linux only. One TrappedTile at a time in a process; it traps every Device mapping of
// its file that exists when it is made, and lets them go when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "register_window_file.hpp"

namespace vyr::test {

// One access of the Device to its register window: byte offset, direction, and the word read
// or written.
struct WindowAccess {
  std::uint32_t offset = 0;
  bool write = false;
  std::uint32_t value = 0;
  friend bool operator==(const WindowAccess&, const WindowAccess&) = default;
};

std::ostream& operator<<(std::ostream& out, const WindowAccess& access);

// The tile's behaviour, with tile debug register indices as the hardware documents them:
// - a word written to the debug instruction register (3) runs at once in the context named by
//   the debug context register (4), provided the debug control register (9) holds 6 and the
//   context is 0 to 6: 0x43008070 with m in bits 20 to 23 copies M m into the debug data
//   register (7), 0x41000070 with m in bits 16 to 19 copies the debug data register into M m,
//   0x41000000 copies the program counter into M0, and a word given to set_special_register
//   copies that value into M0. The debug status register (8) then reads 0; any other word or
//   set-up fails the instruction with status 0x1 and changes nothing else.
// - a bit written to the run break register (1) stops that context (state 2 in the context
//   state register, 0) unless it is stopped already or never_stop was called for it; inactive
//   contexts stop as well.
// - a bit written to the context resume register (6) lets a stopped context run (state 1) when
//   its run break bit is clear.
class TrappedTile {
 public:
  static constexpr std::uint32_t CONTEXTS = 7;
  static constexpr std::uint32_t M_REGISTERS = 16;

  TrappedTile(RegisterWindowFile& window, std::uint16_t tile);
  TrappedTile(const TrappedTile&) = delete;
  TrappedTile& operator=(const TrappedTile&) = delete;
  TrappedTile(TrappedTile&&) = delete;
  TrappedTile& operator=(TrappedTile&&) = delete;
  ~TrappedTile();

  // Set-up and inspection of the tile. None of them is an access of the Device.
  void set_context_state(std::uint32_t context, std::uint32_t state);
  [[nodiscard]] std::uint32_t context_state(std::uint32_t context) const;
  void never_stop(std::uint32_t context);
  void set_m_register(std::uint32_t context, std::uint32_t index, std::uint32_t value);
  [[nodiscard]] std::uint32_t m_register(std::uint32_t context, std::uint32_t index) const;
  void set_program_counter(std::uint32_t context, std::uint32_t value);
  void set_special_register(std::uint32_t context, std::uint32_t instruction, std::uint32_t value);

  // Every access of the Device since construction or the last clear_trace, in order. The trace
  // holds a bounded number of accesses (enough for a 100 ms wait); complete() says whether
  // anything was left out.
  [[nodiscard]] std::span<const WindowAccess> trace() const noexcept;
  [[nodiscard]] bool complete() const noexcept;
  void clear_trace() noexcept;

  // Derived from the trace: the words written to one of this tile's debug registers, in order
  // (the debug instruction register gives the words issued), and whether every access lay in
  // this tile's 64-byte debug block.
  [[nodiscard]] std::vector<std::uint32_t> written(std::uint32_t index) const;
  [[nodiscard]] bool only_own_block_touched() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vyr::test
