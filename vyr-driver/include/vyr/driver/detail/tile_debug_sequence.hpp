// The tile debug sequences (debug instructions, context stop, scratch M registers), written once
// over any register access and any monotonic clock, bound to one tile context. Device runs them
// on its mapped window and std::chrono::steady_clock; the tests run them on a scripted fake.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>
#include <vyr/driver/error.hpp>
#include <vyr/driver/tdi_instruction.hpp>
#include <vyr/driver/tile_debug_registers.hpp>

namespace vyr::driver::detail {

// The errors of the sequences. Out of line and cold: only a failure builds a text.
[[nodiscard, gnu::cold, gnu::noinline]] DriverError instruction_timeout_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError instruction_failed_error(std::uint32_t status);
[[nodiscard, gnu::cold, gnu::noinline]] DriverError m_register_index_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError context_range_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError context_stop_timeout_error();

// One 32-bit access per call to a tile debug register, or the error of a refused offset.
template <class Registers>
concept TileDebugRegisters = requires(Registers& registers, std::uint16_t physical_tile,
                                      std::uint32_t register_index, std::uint32_t value) {
  { registers.read(physical_tile, register_index) } -> std::same_as<Result<std::uint32_t>>;
  { registers.write(physical_tile, register_index, value) } -> std::same_as<Result<void>>;
};

// A clock whose now() never goes backwards and whose time points take a millisecond offset.
template <class Clock>
concept MonotonicClock = requires(Clock& clock) {
  { clock.now() + std::chrono::milliseconds{1} } -> std::same_as<decltype(clock.now())>;
  { clock.now() >= clock.now() } -> std::convertible_to<bool>;
};

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;

// Work run with a context stopped: a callable with no arguments that returns a Result.
template <class Operation>
concept TileOperation =
    std::invocable<Operation> && is_result_v<std::remove_cvref_t<std::invoke_result_t<Operation>>>;

template <class Operation>
using OperationResult = std::remove_cvref_t<std::invoke_result_t<Operation>>;

// Hands the error of a failed Result up unchanged, into a Result of whatever value type the
// caller returns: `return pass_on(failed);`. The move is out of line and cold, away from the
// success path.
template <class T>
class PassOn {
 public:
  explicit PassOn(Result<T>& failed) noexcept : failed_(&failed) {}

  template <class U>
  [[gnu::cold, gnu::noinline]] operator Result<U>() && {  // NOLINT(*-explicit-*)
    return Result<U>(std::unexpect, std::move(*failed_).error());
  }

 private:
  Result<T>* failed_;
};

template <class T>
[[nodiscard]] PassOn<T> pass_on(Result<T>& failed) noexcept {
  return PassOn<T>(failed);
}

// A Result handed on as it is: its value, or its error as pass_on hands it.
template <class T>
[[nodiscard, gnu::always_inline]] inline Result<T> hand_on(Result<T>& result) {
  if (!result) return pass_on(result);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Busy-polls a register in the manner of read_poll_timeout: takes the deadline, then on each
// pass reads, lets the value decide, and only then compares the clock. So at least one read
// follows the deadline, a value that ends the wait counts however late it was read, and once
// the deadline is found passed nothing more is read. Gives the value that ended the wait.
template <class Clock, class Read, class Done>
[[nodiscard, gnu::always_inline]] inline Result<std::uint32_t> poll_until(
    Clock& clock, std::chrono::milliseconds timeout, Read read, Done done,
    DriverError (*timed_out)()) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto value = read();
    if (!value) return pass_on(value);
    if (done(*value)) return *value;
    if (clock.now() >= deadline) return std::unexpected(timed_out());
  }
}

// Runs a restore when the guarded work is over. The normal path calls finish() and gets the
// restore's outcome; when the work throws instead, the destructor runs the restore and drops
// any failure of its own, so that the exception goes on unchanged.
template <class Restore>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(Restore restore) noexcept(std::is_nothrow_move_constructible_v<Restore>)
      : restore_(std::move(restore)) {}
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  RestoreOnExit(RestoreOnExit&&) = delete;
  RestoreOnExit& operator=(RestoreOnExit&&) = delete;

  ~RestoreOnExit() {
    if (pending_) restore_while_unwinding();
  }

  [[nodiscard, gnu::always_inline]] Result<void> finish() {
    pending_ = false;
    return restore_();
  }

 private:
  // Only while an exception leaves the work: the restore's own failure is dropped.
  [[gnu::cold, gnu::noinline]] void restore_while_unwinding() noexcept {
    try {
      static_cast<void>(restore_());
    } catch (...) {  // NOLINT(bugprone-empty-catch): the exception in flight is the one to keep
    }
  }

  Restore restore_;
  bool pending_ = true;
};

// The debug operations of one context of one tile. `Registers` and `Clock` are held as given:
// a value type is copied in, a reference type binds an object that the caller keeps alive.
// Every step is always inlined, so that an operation compiles into the function that calls it
// and its success path hands no Result through a call.
template <class Registers, class Clock>
  requires TileDebugRegisters<std::remove_reference_t<Registers>> &&
           MonotonicClock<std::remove_reference_t<Clock>>
class TileDebugSequence {
 public:
  TileDebugSequence(Registers registers, Clock clock, std::uint16_t physical_tile,
                    std::uint32_t context) noexcept
      : registers_(std::forward<Registers>(registers)),
        clock_(std::forward<Clock>(clock)),
        physical_tile_(physical_tile),
        context_(context) {}

  // Issues one TDI instruction in the context and waits until the tile reports it done.
  [[nodiscard, gnu::always_inline]] Result<void> execute_instruction(std::uint32_t instruction) {
    // The word goes last: the tile starts on it, with control and context as set.
    if (auto written = write(tile_debug::DEBUG_CONTROL, tile_debug::DEBUG_CONTROL_ISSUE); !written)
      return pass_on(written);
    if (auto written = write(tile_debug::DEBUG_CONTEXT, context_); !written)
      return pass_on(written);
    if (auto written = write(tile_debug::DEBUG_INSTRUCTION, instruction); !written)
      return pass_on(written);
    // The deadline is taken after the writes, so that their cost does not count against it.
    auto status = poll_until(
        clock_, tile_debug::INSTRUCTION_TIMEOUT, [this] { return read(tile_debug::DEBUG_STATUS); },
        [](std::uint32_t word) { return (word & tile_debug::DEBUG_STATUS_BUSY) == 0; },
        instruction_timeout_error);
    if (!status) return pass_on(status);
    if ((*status & tile_debug::DEBUG_STATUS_FAILURE) != 0) {
      return std::unexpected(instruction_failed_error(*status));
    }
    return {};
  }

  // Reads M register `register_index` through the debug data register, in whatever state the
  // context is in.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_m_register(
      std::uint32_t register_index) {
    const auto word = tdi_instruction::put_debug_data_m(register_index);
    if (!word) return std::unexpected(m_register_index_error());
    if (auto done = execute_instruction(*word); !done) return pass_on(done);
    return read(tile_debug::DEBUG_DATA);
  }

  // The 2-bit run state: 0 inactive, 1 running, 2 and 3 stopped.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> context_state() {
    if (context_ >= tile_debug::CONTEXT_COUNT) return std::unexpected(context_range_error());
    auto states = read(tile_debug::CONTEXT_STATE);
    if (!states) return pass_on(states);
    return (*states >> (tile_debug::CONTEXT_STATE_BITS * context_)) &
           tile_debug::CONTEXT_STATE_MASK;
  }

  // Runs `operation` with the context stopped. Unless the context already counts as stopped,
  // asks it to stop and waits, then writes the run break register back to the word read first
  // and lets the context run again if its bit was clear in that word. The restore runs on
  // every path; its failure replaces the outcome of the stop and of the operation.
  template <TileOperation Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> with_context_stopped(
      bool inactive_is_quiescent, Operation&& operation) {
    auto initial_state = context_state();  // the context range check comes first
    if (!initial_state) return pass_on(initial_state);
    const std::uint32_t context_bit = 1U << context_;
    auto old_run_break = read(tile_debug::RUN_BREAK);
    if (!old_run_break) return pass_on(old_run_break);
    const bool already_stopped =
        tile_debug::is_stopped(*initial_state) ||
        (inactive_is_quiescent && *initial_state == tile_debug::CONTEXT_INACTIVE);
    // Left as found: neither the run break nor the resume register is written.
    if (already_stopped) return std::forward<Operation>(operation)();

    RestoreOnExit restore(RunBreakRestore{this, *old_run_break, context_bit});
    auto result = stop_and_run(*old_run_break | context_bit, operation);
    if (auto restored = restore.finish(); !restored) return pass_on(restored);
    return hand_on(result);
  }

  // Runs `operation` with the context stopped and M0 to M(N-1) saved around it: saved in
  // ascending order before it, written back in descending order after it, whatever it returns.
  template <std::size_t N, TileOperation Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> with_scratch(
      bool inactive_is_quiescent, Operation&& operation) {
    return with_context_stopped(inactive_is_quiescent, ScratchWork<N, Operation>{this, &operation});
  }

  // Reads the value that one TDI instruction places in M0, with the context stopped and M0 kept.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_special(std::uint32_t instruction,
                                                                       bool inactive_is_quiescent) {
    return with_scratch<1>(inactive_is_quiescent, SpecialRead{this, instruction});
  }

  // The program counter, read as a special register; an inactive context is stopped first.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_program_counter() {
    return read_special(tdi_instruction::GET_PROGRAM_COUNTER_M0, false);
  }

 private:
  static constexpr std::uint32_t PUT_DEBUG_DATA_M0 = *tdi_instruction::put_debug_data_m(0);

  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read(std::uint32_t register_index) {
    return registers_.read(physical_tile_, register_index);
  }
  [[nodiscard, gnu::always_inline]] Result<void> write(std::uint32_t register_index,
                                                       std::uint32_t value) {
    return registers_.write(physical_tile_, register_index, value);
  }

  // After a stop request: only states 2 and 3 end the wait. An inactive context is still
  // waited for, since the request asked it to stop.
  [[nodiscard, gnu::always_inline]] Result<void> wait_for_stop() {
    auto state = poll_until(
        clock_, tile_debug::CONTEXT_STOP_TIMEOUT, [this] { return context_state(); },
        tile_debug::is_stopped, context_stop_timeout_error);
    if (!state) return pass_on(state);
    return {};
  }

  // The stop request, the wait for the stop, then the operation.
  template <class Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> stop_and_run(
      std::uint32_t stop_request, Operation& operation) {
    if (auto requested = write(tile_debug::RUN_BREAK, stop_request); !requested)
      return pass_on(requested);
    if (auto stopped = wait_for_stop(); !stopped) return pass_on(stopped);
    return std::forward<Operation>(operation)();
  }

  // The run break register back to the word read before the stop request; then, if the
  // context's bit was clear in it, the resume. A failed write-back ends the restore.
  [[nodiscard, gnu::always_inline]] Result<void> restore_run_break(std::uint32_t old_run_break,
                                                                   std::uint32_t context_bit) {
    if (auto written = write(tile_debug::RUN_BREAK, old_run_break); !written)
      return pass_on(written);
    if ((old_run_break & context_bit) != 0) return {};
    return write(tile_debug::CONTEXT_RESUME, context_bit);
  }

  // The work of a special read, with M0 saved: the special instruction, the copy of M0 into
  // the debug data register, and the read of that register, before the write-back of M0
  // overwrites it.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> special_value(std::uint32_t instruction) {
    if (auto done = execute_instruction(instruction); !done) return pass_on(done);
    if (auto done = execute_instruction(PUT_DEBUG_DATA_M0); !done) return pass_on(done);
    return read(tile_debug::DEBUG_DATA);
  }

  // The context is stopped. A failed save writes nothing back, not even the registers saved
  // before it; an N above 16 fails at the save of M16.
  template <std::size_t N, class Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> run_with_scratch(
      Operation&& operation) {
    std::array<std::uint32_t, N> saved{};
    for (std::size_t m = 0; m < N; ++m) {
      auto value = read_m_register(static_cast<std::uint32_t>(m));
      if (!value) return pass_on(value);
      saved[m] = *value;
    }
    RestoreOnExit write_back(ScratchWriteBack<N>{this, &saved});
    auto result = std::forward<Operation>(operation)();
    auto restored = write_back.finish();
    // The operation's error wins over the write-back's; a failed write-back beats a value.
    if (!result || restored) return hand_on(result);
    return pass_on(restored);
  }

  // Highest first: the debug data register, then the word that copies it into M m. The first
  // failing step ends the write-back.
  template <std::size_t N>
  [[nodiscard, gnu::always_inline]] Result<void> write_back_scratch(
      const std::array<std::uint32_t, N>& saved) {
    for (std::size_t m = N; m-- > 0;) {
      if (auto written = write(tile_debug::DEBUG_DATA, saved[m]); !written) return pass_on(written);
      const auto word = tdi_instruction::get_debug_data_m(static_cast<std::uint32_t>(m));
      if (auto done = execute_instruction(word); !done) return pass_on(done);
    }
    return {};
  }

  // Steps of the sequence handed to another step as its work or its restore. Function objects
  // rather than lambdas, so that they can be always inlined and each operation compiles into
  // one function with no Result handed through a call.
  struct RunBreakRestore {
    TileDebugSequence* sequence;
    std::uint32_t old_run_break;
    std::uint32_t context_bit;
    [[nodiscard, gnu::always_inline]] Result<void> operator()() const {
      return sequence->restore_run_break(old_run_break, context_bit);
    }
  };
  template <std::size_t N>
  struct ScratchWriteBack {
    TileDebugSequence* sequence;
    const std::array<std::uint32_t, N>* saved;
    [[nodiscard, gnu::always_inline]] Result<void> operator()() const {
      return sequence->write_back_scratch(*saved);
    }
  };
  template <std::size_t N, class Operation>
  struct ScratchWork {
    TileDebugSequence* sequence;
    std::remove_reference_t<Operation>* operation;
    [[nodiscard, gnu::always_inline]] OperationResult<Operation> operator()() const {
      return sequence->template run_with_scratch<N>(std::forward<Operation>(*operation));
    }
  };
  struct SpecialRead {
    TileDebugSequence* sequence;
    std::uint32_t instruction;
    [[nodiscard, gnu::always_inline]] Result<std::uint32_t> operator()() const {
      return sequence->special_value(instruction);
    }
  };

  Registers registers_;
  Clock clock_;
  std::uint16_t physical_tile_;
  std::uint32_t context_;
};

}  // namespace vyr::driver::detail
