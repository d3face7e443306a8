// The tile debug sequences (debug instructions, context stop, scratch M registers), written once
// over any register access and any monotonic clock, bound to one tile context. Device runs them
// on its mapped window and std::chrono::steady_clock; other register accesses (a simulated
// device, the tests' scripted fake) run the very same code.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vyr/driver/error.hpp>
#include <vyr/driver/tdi_instruction.hpp>
#include <vyr/driver/tile_debug_registers.hpp>

namespace vyr::driver::detail {

// The errors of the sequences. Out of line and cold: only a failure builds a text.
[[nodiscard, gnu::cold, gnu::noinline]] DriverError instruction_timeout_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError instruction_failed_error(std::uint32_t status);
// The error of an instruction that did not finish well, from its outcome (below).
[[nodiscard, gnu::cold, gnu::noinline]] DriverError instruction_error(std::uint32_t outcome);
[[nodiscard, gnu::cold, gnu::noinline]] DriverError m_register_index_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError context_range_error();
[[nodiscard, gnu::cold, gnu::noinline]] DriverError context_stop_timeout_error();

// One tile's debug block, known to lie inside the register window: each access reaches its
// register exactly once, as one 32-bit word, and cannot fail.
template <class Block>
concept TileDebugBlock =
    std::copy_constructible<Block> &&
    requires(const Block& block, std::uint32_t register_index, std::uint32_t value) {
      { block.read(register_index) } -> std::same_as<std::uint32_t>;
      { block.write(register_index, value) } -> std::same_as<void>;
    };

// Reaches a tile's debug block. The block is checked once per operation, at its first access:
// `block` gives the error that the access to `first_register` would give for a block outside
// the register window, and touches no register.
template <class Registers>
concept TileDebugRegisters =
    TileDebugBlock<typename std::remove_cvref_t<Registers>::Block> &&
    requires(Registers& registers, std::uint16_t physical_tile, std::uint32_t first_register) {
      {
        registers.block(physical_tile, first_register)
      } -> std::same_as<Result<typename std::remove_cvref_t<Registers>::Block>>;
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

// Busy-polls a register in the manner of read_poll_timeout: takes the deadline, then on each
// pass reads, lets the value decide, and only then compares the clock. So at least one read
// follows the deadline, a value that ends the wait counts however late it was read, and once
// the deadline is found passed nothing more is read. Gives the last value read: the one that
// ended the wait, or at the deadline one that did not.
template <class Clock, class Read, class Done>
[[nodiscard, gnu::always_inline]] inline std::uint32_t poll_until(Clock& clock,
                                                                  std::chrono::milliseconds timeout,
                                                                  Read read, Done done) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    const std::uint32_t value = read();
    if (done(value) || clock.now() >= deadline) return value;
  }
}

// The outcome of an issued instruction is the debug status word that ended its wait: one that
// is not busy, or at the deadline one that is. Busy is examined first, the failure bits only in
// a status that is not busy, so the instruction is done when neither is set.
[[nodiscard]] constexpr bool instruction_done(std::uint32_t outcome) noexcept {
  return (outcome & (tile_debug::DEBUG_STATUS_BUSY | tile_debug::DEBUG_STATUS_FAILURE)) == 0;
}

// Runs a restore once, when the guarded work is over. The normal path calls finish() and gets
// the restore's outcome; when the work throws instead, the destructor runs the restore and
// drops its outcome, so that the exception goes on unchanged.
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

  [[gnu::always_inline]] decltype(auto) finish() {
    pending_ = false;
    return restore_();
  }

 private:
  // Only while an exception leaves the work.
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
//
// Each public operation makes its argument checks, then checks the tile's block once, then runs
// its steps on the block; no register access after that check can fail. The errors that remain
// are the device's own: a time-out, a failure status, and the work's error.
//
// The steps below the public operations, and the lambdas between them, are always inlined into
// the operation that runs them, so that one operation is one function with the block in a
// register: vyr-driver/bench/count_instructions.sh counts a program-counter read at about 285
// instructions without that and 195 with it (the same accesses by hand: 152, with the four
// clock reads that take up about 80 on both sides).
template <class Registers, class Clock>
  requires TileDebugRegisters<Registers> && MonotonicClock<std::remove_reference_t<Clock>>
class TileDebugSequence {
  using Block = typename std::remove_cvref_t<Registers>::Block;

 public:
  TileDebugSequence(Registers registers, Clock clock, std::uint16_t physical_tile,
                    std::uint32_t context) noexcept
      : registers_(std::forward<Registers>(registers)),
        clock_(std::forward<Clock>(clock)),
        physical_tile_(physical_tile),
        context_(context) {}

  // Issues one TDI instruction in the context and waits until the tile reports it done. No
  // bound is placed on the context number: it reaches the debug context register unchanged.
  [[nodiscard]] Result<void> execute_instruction(std::uint32_t instruction) {
    return on_block<Result<void>>(
        tile_debug::DEBUG_CONTROL, [&](const Block block) __attribute__((always_inline)) {
          if (const std::uint32_t outcome = execute(block, instruction); !instruction_done(outcome))
            return Result<void>(std::unexpect, instruction_error(outcome));
          return Result<void>();
        });
  }

  // Reads M register `register_index` through the debug data register, in whatever state the
  // context is in. The index is refused before any register access.
  [[nodiscard]] Result<std::uint32_t> read_m_register(std::uint32_t register_index) {
    const auto word = tdi_instruction::put_debug_data_m(register_index);
    if (!word) return std::unexpected(m_register_index_error());
    return on_block<Result<std::uint32_t>>(
        tile_debug::DEBUG_CONTROL, [&](const Block block) __attribute__((always_inline)) {
          std::uint32_t value = 0;
          if (const std::uint32_t outcome = read_through_data(block, *word, value);
              !instruction_done(outcome))
            return Result<std::uint32_t>(std::unexpect, instruction_error(outcome));
          return Result<std::uint32_t>(value);
        });
  }

  // The 2-bit run state: 0 inactive, 1 running, 2 and 3 stopped.
  [[nodiscard]] Result<std::uint32_t> context_state() {
    return on_context_block<Result<std::uint32_t>>(
        [&](const Block block)
            __attribute__((always_inline)) { return Result<std::uint32_t>(state(block)); });
  }

  // Runs `operation` with the context stopped. Unless the context already counts as stopped,
  // asks it to stop and waits, then writes the run break register back to the word read first
  // and lets the context run again if its bit was clear in that word. The restore runs on
  // every path, also when the work throws.
  template <TileOperation Operation>
  [[nodiscard]] OperationResult<Operation> with_context_stopped(bool inactive_is_quiescent,
                                                                Operation&& operation) {
    return on_context_block<OperationResult<Operation>>(
        [&](const Block block) __attribute__((always_inline)) {
          return run_stopped(block, inactive_is_quiescent, std::forward<Operation>(operation));
        });
  }

  // Runs `operation` with the context stopped and M0 to M(N-1) saved around it: saved in
  // ascending order before it, written back in descending order after it, whatever it returns.
  template <std::size_t N, TileOperation Operation>
  [[nodiscard]] OperationResult<Operation> with_scratch(bool inactive_is_quiescent,
                                                        Operation&& operation) {
    return on_context_block<OperationResult<Operation>>(
        [&](const Block block) __attribute__((always_inline)) {
          return run_stopped_with_scratch<N>(block, inactive_is_quiescent,
                                             std::forward<Operation>(operation));
        });
  }

  // Reads the value that one TDI instruction places in M0, with the context stopped and M0 kept:
  // the instruction, the copy of M0 into the debug data register, and the read of that
  // register, before the write-back of M0 overwrites it.
  [[nodiscard, gnu::always_inline]] Result<std::uint32_t> read_special(std::uint32_t instruction,
                                                                       bool inactive_is_quiescent) {
    return on_context_block<Result<std::uint32_t>>(
        [&](const Block block) __attribute__((always_inline)) {
          return run_stopped_with_scratch<1>(
              block, inactive_is_quiescent,
              [&]() __attribute__((always_inline)) -> Result<std::uint32_t> {
                std::uint32_t value = 0;
                std::uint32_t outcome = execute(block, instruction);
                if (instruction_done(outcome))
                  outcome = read_through_data(block, PUT_DEBUG_DATA_M0, value);
                if (!instruction_done(outcome)) return std::unexpected(instruction_error(outcome));
                return value;
              });
        });
  }

  // The program counter, read as a special register; an inactive context is stopped first.
  [[nodiscard]] Result<std::uint32_t> read_program_counter() {
    return read_special(tdi_instruction::GET_PROGRAM_COUNTER_M0, false);
  }

 private:
  static constexpr std::uint32_t PUT_DEBUG_DATA_M0 = *tdi_instruction::put_debug_data_m(0);

  // Runs `steps` on the tile's block once it has passed its check, which the access to
  // `first_register` would fail, or gives the check's error. The check's Result ends before the
  // steps run, so that only the block itself lives on through them.
  template <class R, class Steps>
  [[nodiscard, gnu::always_inline]] R on_block(std::uint32_t first_register, Steps&& steps) {
    std::optional<Block> block;
    {
      auto checked = registers_.block(physical_tile_, first_register);
      if (!checked) return std::unexpected(std::move(checked).error());
      block.emplace(*checked);
    }
    return std::forward<Steps>(steps)(*block);
  }

  // The context range check comes before any register is read; the context state register is
  // the first access.
  template <class R, class Steps>
  [[nodiscard, gnu::always_inline]] R on_context_block(Steps&& steps) {
    if (context_ >= tile_debug::CONTEXT_COUNT) return std::unexpected(context_range_error());
    return on_block<R>(tile_debug::CONTEXT_STATE, std::forward<Steps>(steps));
  }

  [[nodiscard, gnu::always_inline]] std::uint32_t state(const Block block) const {
    return (block.read(tile_debug::CONTEXT_STATE) >> (tile_debug::CONTEXT_STATE_BITS * context_)) &
           tile_debug::CONTEXT_STATE_MASK;
  }

  // Gives the instruction's outcome.
  [[nodiscard, gnu::always_inline]] std::uint32_t execute(const Block block,
                                                          std::uint32_t instruction) {
    // The word goes last: the tile starts on it, with control and context as set.
    block.write(tile_debug::DEBUG_CONTROL, tile_debug::DEBUG_CONTROL_ISSUE);
    block.write(tile_debug::DEBUG_CONTEXT, context_);
    block.write(tile_debug::DEBUG_INSTRUCTION, instruction);
    // The deadline is taken after the writes, so that their cost does not count against it.
    return poll_until(
        clock_, tile_debug::INSTRUCTION_TIMEOUT,
        [block] { return block.read(tile_debug::DEBUG_STATUS); },
        [](std::uint32_t status) { return (status & tile_debug::DEBUG_STATUS_BUSY) == 0; });
  }

  // Executes a word that copies an M register into the debug data register, then, if it is
  // done, reads that register into `value`. Gives the instruction's outcome.
  [[nodiscard, gnu::always_inline]] std::uint32_t read_through_data(const Block block,
                                                                    std::uint32_t word,
                                                                    std::uint32_t& value) {
    const std::uint32_t outcome = execute(block, word);
    if (instruction_done(outcome)) value = block.read(tile_debug::DEBUG_DATA);
    return outcome;
  }

  template <class Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> run_stopped(
      const Block block, bool inactive_is_quiescent, Operation&& operation) {
    const std::uint32_t initial_state = state(block);
    const std::uint32_t context_bit = 1U << context_;
    const std::uint32_t old_run_break = block.read(tile_debug::RUN_BREAK);
    const bool already_stopped =
        tile_debug::is_stopped(initial_state) ||
        (inactive_is_quiescent && initial_state == tile_debug::CONTEXT_INACTIVE);
    // Left as found: neither the run break nor the resume register is written.
    if (already_stopped) return std::forward<Operation>(operation)();

    block.write(tile_debug::RUN_BREAK, old_run_break | context_bit);
    // The run break register back to the word read before the stop request, not the current
    // word less the bit; then, if the bit was clear in it, the resume.
    RestoreOnExit restore([block, old_run_break, context_bit]() __attribute__((always_inline)) {
      block.write(tile_debug::RUN_BREAK, old_run_break);
      if ((old_run_break & context_bit) == 0) block.write(tile_debug::CONTEXT_RESUME, context_bit);
    });
    // Only states 2 and 3 end the wait: an inactive context is still waited for, since the
    // request asked it to stop.
    const std::uint32_t last_state = poll_until(
        clock_, tile_debug::CONTEXT_STOP_TIMEOUT, [&] { return state(block); },
        tile_debug::is_stopped);
    if (!tile_debug::is_stopped(last_state)) {
      restore.finish();
      return std::unexpected(context_stop_timeout_error());
    }
    auto result = std::forward<Operation>(operation)();
    restore.finish();
    return result;
  }

  template <std::size_t N, class Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> run_stopped_with_scratch(
      const Block block, bool inactive_is_quiescent, Operation&& operation) {
    return run_stopped(block, inactive_is_quiescent,
                       [&]() __attribute__((always_inline)) -> OperationResult<Operation> {
                         return run_with_scratch<N>(block, std::forward<Operation>(operation));
                       });
  }

  // The context is stopped. A failed save writes nothing back, not even the registers saved
  // before it; an N above 16 fails at the save of M16.
  template <std::size_t N, class Operation>
  [[nodiscard, gnu::always_inline]] OperationResult<Operation> run_with_scratch(
      const Block block, Operation&& operation) {
    std::array<std::uint32_t, N> saved{};
    for (std::size_t m = 0; m < N; ++m) {
      const auto word = tdi_instruction::put_debug_data_m(static_cast<std::uint32_t>(m));
      if (!word) return std::unexpected(m_register_index_error());
      if (const std::uint32_t outcome = read_through_data(block, *word, saved[m]);
          !instruction_done(outcome))
        return std::unexpected(instruction_error(outcome));
    }
    RestoreOnExit write_back([this, block, &saved]() __attribute__((always_inline)) {
      return write_back_scratch(block, saved);
    });
    auto result = std::forward<Operation>(operation)();
    const std::uint32_t restored = write_back.finish();
    // The operation's error wins over the write-back's; a failed write-back beats a value.
    if (!result || instruction_done(restored)) return result;
    return std::unexpected(instruction_error(restored));
  }

  // Highest first: the debug data register, then the word that copies it into M m. The first
  // instruction that does not finish well ends the write-back; gives its outcome, or 0.
  template <std::size_t N>
  [[nodiscard, gnu::always_inline]] std::uint32_t write_back_scratch(
      const Block block, const std::array<std::uint32_t, N>& saved) {
    for (std::size_t m = N; m-- > 0;) {
      block.write(tile_debug::DEBUG_DATA, saved[m]);
      const std::uint32_t outcome =
          execute(block, tdi_instruction::get_debug_data_m(static_cast<std::uint32_t>(m)));
      if (!instruction_done(outcome)) return outcome;
    }
    return 0;
  }

  Registers registers_;
  Clock clock_;
  std::uint16_t physical_tile_;
  std::uint32_t context_;
};

}  // namespace vyr::driver::detail
