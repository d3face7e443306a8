// The tile debug sequences (debug instructions, context stop, scratch M registers), written once
// over any register access and any monotonic clock. Device runs them on its mapped window and
// std::chrono::steady_clock; tests run the same code on a scripted fake.
//
// Part of <vyr/driver/device.hpp>, which includes it after the Device class and the tile debug
// register indices that it uses: include that header, not this one.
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

namespace vyr::driver {

// The two waits of the tile debug interface. Both are busy polls against a deadline on the
// monotonic clock, with no sleep and no retry once it has passed.
namespace tile_debug {
inline constexpr std::chrono::milliseconds INSTRUCTION_TIMEOUT{100};   // a TDI instruction
inline constexpr std::chrono::milliseconds CONTEXT_STOP_TIMEOUT{100};  // a stop request
}  // namespace tile_debug

namespace detail {

inline constexpr std::uint32_t TILE_CONTEXT_COUNT = 7;
inline constexpr std::uint32_t CONTEXT_STATE_BITS = 2;
inline constexpr std::uint32_t CONTEXT_STATE_MASK = 3;
inline constexpr std::uint32_t CONTEXT_INACTIVE = 0;
inline constexpr std::uint32_t CONTEXT_FIRST_STOPPED = 2;  // 2 and 3 both mean stopped

inline constexpr std::uint32_t DEBUG_CONTROL_ISSUE = 6;     // written before every instruction
inline constexpr std::uint32_t DEBUG_STATUS_BUSY = 0x8;     // examined first
inline constexpr std::uint32_t DEBUG_STATUS_FAILURE = 0x7;  // only in a status that is not busy
inline constexpr std::uint32_t PUT_DEBUG_DATA_M0 = *tdi_instruction::put_debug_data_m(0);

// The errors of the sequences. Out of line and cold: only a failure builds a text.
[[nodiscard, gnu::cold]] DriverError instruction_timeout_error();
[[nodiscard, gnu::cold]] DriverError instruction_failed_error(std::uint32_t status);
[[nodiscard, gnu::cold]] DriverError m_register_index_error();
[[nodiscard, gnu::cold]] DriverError context_range_error();
[[nodiscard, gnu::cold]] DriverError context_stop_timeout_error();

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
    if (pending_) {
      try {
        static_cast<void>(restore_());
      } catch (...) {  // NOLINT(bugprone-empty-catch): the exception in flight is the one to keep
      }
    }
  }

  [[nodiscard]] Result<void> finish() {
    pending_ = false;
    return restore_();
  }

 private:
  Restore restore_;
  bool pending_ = true;
};

template <class R>
[[nodiscard]] R failure(DriverError error) {
  return R(std::unexpect, std::move(error));
}

// Issues one TDI instruction in `context` and waits until the tile reports it done.
template <TileDebugRegisters Registers, MonotonicClock Clock>
[[nodiscard]] Result<void> execute_tile_instruction(Registers& registers, Clock& clock,
                                                    std::uint16_t physical_tile,
                                                    std::uint32_t context,
                                                    std::uint32_t instruction) {
  // The instruction word goes last: the tile starts on it, reading control and context as set.
  if (auto written = registers.write(physical_tile, tile_debug::DEBUG_CONTROL, DEBUG_CONTROL_ISSUE);
      !written) {
    return written;
  }
  if (auto written = registers.write(physical_tile, tile_debug::DEBUG_CONTEXT, context); !written) {
    return written;
  }
  if (auto written = registers.write(physical_tile, tile_debug::DEBUG_INSTRUCTION, instruction);
      !written) {
    return written;
  }
  // Taken after the writes, so that their cost does not count against the wait.
  const auto deadline = clock.now() + tile_debug::INSTRUCTION_TIMEOUT;
  for (;;) {
    // The status decides before the clock does: a status that is not busy counts however late
    // it was read.
    auto status = registers.read(physical_tile, tile_debug::DEBUG_STATUS);
    if (!status) {
      return failure<Result<void>>(std::move(status).error());
    }
    if ((*status & DEBUG_STATUS_BUSY) == 0) {
      if ((*status & DEBUG_STATUS_FAILURE) != 0) {
        return failure<Result<void>>(instruction_failed_error(*status));
      }
      return {};
    }
    if (clock.now() >= deadline) {
      return failure<Result<void>>(instruction_timeout_error());
    }
  }
}

// Reads M register `register_index` of `context` through the debug data register, in whatever
// state the context is in.
template <TileDebugRegisters Registers, MonotonicClock Clock>
[[nodiscard]] Result<std::uint32_t> read_tile_m_register_in_context(Registers& registers,
                                                                    Clock& clock,
                                                                    std::uint16_t physical_tile,
                                                                    std::uint32_t context,
                                                                    std::uint32_t register_index) {
  const auto word = tdi_instruction::put_debug_data_m(register_index);
  if (!word) {
    return failure<Result<std::uint32_t>>(m_register_index_error());
  }
  if (auto done = execute_tile_instruction(registers, clock, physical_tile, context, *word);
      !done) {
    return failure<Result<std::uint32_t>>(std::move(done).error());
  }
  return registers.read(physical_tile, tile_debug::DEBUG_DATA);
}

// The 2-bit run state of `context`: 0 inactive, 1 running, 2 and 3 stopped.
template <TileDebugRegisters Registers>
[[nodiscard]] Result<std::uint32_t> tile_context_state(Registers& registers,
                                                       std::uint16_t physical_tile,
                                                       std::uint32_t context) {
  if (context >= TILE_CONTEXT_COUNT) {
    return failure<Result<std::uint32_t>>(context_range_error());
  }
  auto states = registers.read(physical_tile, tile_debug::CONTEXT_STATE);
  if (!states) {
    return states;
  }
  return (*states >> (CONTEXT_STATE_BITS * context)) & CONTEXT_STATE_MASK;
}

[[nodiscard]] constexpr bool is_stopped(std::uint32_t state) noexcept {
  return state >= CONTEXT_FIRST_STOPPED;
}

// Polls the state after a stop request until it shows stopped. Only 2 and 3 end the wait; an
// inactive context is still waited for, since the request asked it to stop.
template <TileDebugRegisters Registers, MonotonicClock Clock>
[[nodiscard]] Result<void> wait_for_context_stop(Registers& registers, Clock& clock,
                                                 std::uint16_t physical_tile,
                                                 std::uint32_t context) {
  const auto deadline = clock.now() + tile_debug::CONTEXT_STOP_TIMEOUT;
  for (;;) {
    auto state = tile_context_state(registers, physical_tile, context);
    if (!state) {
      return failure<Result<void>>(std::move(state).error());
    }
    if (is_stopped(*state)) {
      return {};
    }
    if (clock.now() >= deadline) {
      return failure<Result<void>>(context_stop_timeout_error());
    }
  }
}

// Runs `operation` with `context` stopped; see Device::with_tile_context.
template <TileDebugRegisters Registers, MonotonicClock Clock, TileOperation Operation>
[[nodiscard]] OperationResult<Operation> with_tile_context(Registers& registers, Clock& clock,
                                                           std::uint16_t physical_tile,
                                                           std::uint32_t context,
                                                           bool inactive_is_quiescent,
                                                           Operation&& operation) {
  using R = OperationResult<Operation>;
  auto initial_state = tile_context_state(registers, physical_tile, context);
  if (!initial_state) {
    return failure<R>(std::move(initial_state).error());
  }
  const std::uint32_t context_bit = 1U << context;
  auto run_break = registers.read(physical_tile, tile_debug::RUN_BREAK);
  if (!run_break) {
    return failure<R>(std::move(run_break).error());
  }
  const std::uint32_t old_run_break = *run_break;
  const bool already_stopped =
      is_stopped(*initial_state) || (inactive_is_quiescent && *initial_state == CONTEXT_INACTIVE);
  if (already_stopped) {
    // Left as found: neither the run break nor the resume register is written.
    return std::invoke(std::forward<Operation>(operation));
  }

  // From here on the run break register goes back to the word read above, whatever happens,
  // and the context runs again if its bit was clear in it. A failed write-back ends the restore.
  RestoreOnExit restore([&registers, physical_tile, context_bit, old_run_break]() -> Result<void> {
    if (auto written = registers.write(physical_tile, tile_debug::RUN_BREAK, old_run_break);
        !written) {
      return written;
    }
    if ((old_run_break & context_bit) == 0) {
      return registers.write(physical_tile, tile_debug::CONTEXT_RESUME, context_bit);
    }
    return {};
  });

  R result = [&]() -> R {
    if (auto requested =
            registers.write(physical_tile, tile_debug::RUN_BREAK, old_run_break | context_bit);
        !requested) {
      return failure<R>(std::move(requested).error());
    }
    if (auto stopped = wait_for_context_stop(registers, clock, physical_tile, context); !stopped) {
      return failure<R>(std::move(stopped).error());
    }
    return std::invoke(std::forward<Operation>(operation));
  }();

  // A failed restore replaces the result, a value of the operation included.
  if (auto restored = restore.finish(); !restored) {
    return failure<R>(std::move(restored).error());
  }
  return result;
}

// Writes saved M registers back, highest first: the debug data register, then the instruction
// that copies it into M m. The first failing step ends the write-back.
template <std::size_t N, TileDebugRegisters Registers, MonotonicClock Clock>
[[nodiscard]] Result<void> write_back_scratch(Registers& registers, Clock& clock,
                                              std::uint16_t physical_tile, std::uint32_t context,
                                              const std::array<std::uint32_t, N>& saved) {
  for (std::size_t m = N; m-- > 0;) {
    if (auto written = registers.write(physical_tile, tile_debug::DEBUG_DATA, saved[m]); !written) {
      return written;
    }
    const auto word = tdi_instruction::get_debug_data_m(static_cast<std::uint32_t>(m));
    if (auto done = execute_tile_instruction(registers, clock, physical_tile, context, word);
        !done) {
      return done;
    }
  }
  return {};
}

// Saves M0 to M(N-1), runs `operation`, writes them back; the context is already stopped.
template <std::size_t N, TileDebugRegisters Registers, MonotonicClock Clock,
          TileOperation Operation>
[[nodiscard]] OperationResult<Operation> run_with_scratch(Registers& registers, Clock& clock,
                                                          std::uint16_t physical_tile,
                                                          std::uint32_t context,
                                                          Operation&& operation) {
  using R = OperationResult<Operation>;
  std::array<std::uint32_t, N> saved{};
  for (std::size_t m = 0; m < N; ++m) {
    // A failed save writes nothing back, not even the registers saved before it. An N above
    // 16 fails here, at M16.
    auto value = read_tile_m_register_in_context(registers, clock, physical_tile, context,
                                                 static_cast<std::uint32_t>(m));
    if (!value) {
      return failure<R>(std::move(value).error());
    }
    saved[m] = *value;
  }

  RestoreOnExit write_back([&registers, &clock, physical_tile, context, &saved]() {
    return write_back_scratch<N>(registers, clock, physical_tile, context, saved);
  });
  R result = std::invoke(std::forward<Operation>(operation));
  auto restored = write_back.finish();
  // The operation's error wins over the write-back's; a failed write-back beats a value.
  if (!result) {
    return result;
  }
  if (!restored) {
    return failure<R>(std::move(restored).error());
  }
  return result;
}

// Runs `operation` with `context` stopped and M0 to M(N-1) saved around it.
template <std::size_t N, TileDebugRegisters Registers, MonotonicClock Clock,
          TileOperation Operation>
[[nodiscard]] OperationResult<Operation> with_tile_scratch(Registers& registers, Clock& clock,
                                                           std::uint16_t physical_tile,
                                                           std::uint32_t context,
                                                           bool inactive_is_quiescent,
                                                           Operation&& operation) {
  return with_tile_context(registers, clock, physical_tile, context, inactive_is_quiescent,
                           [&registers, &clock, physical_tile, context, &operation]() {
                             return run_with_scratch<N>(registers, clock, physical_tile, context,
                                                        std::forward<Operation>(operation));
                           });
}

// Reads the value that one TDI instruction places in M0, with the context stopped and M0 kept.
template <TileDebugRegisters Registers, MonotonicClock Clock>
[[nodiscard]] Result<std::uint32_t> read_tile_special_in_context(Registers& registers, Clock& clock,
                                                                 std::uint16_t physical_tile,
                                                                 std::uint32_t context,
                                                                 std::uint32_t instruction,
                                                                 bool inactive_is_quiescent) {
  return with_tile_scratch<1>(
      registers, clock, physical_tile, context, inactive_is_quiescent,
      [&registers, &clock, physical_tile, context, instruction]() -> Result<std::uint32_t> {
        if (auto done =
                execute_tile_instruction(registers, clock, physical_tile, context, instruction);
            !done) {
          return failure<Result<std::uint32_t>>(std::move(done).error());
        }
        if (auto done = execute_tile_instruction(registers, clock, physical_tile, context,
                                                 PUT_DEBUG_DATA_M0);
            !done) {
          return failure<Result<std::uint32_t>>(std::move(done).error());
        }
        // Read before the write-back overwrites the debug data register with the saved M0.
        return registers.read(physical_tile, tile_debug::DEBUG_DATA);
      });
}

}  // namespace detail

}  // namespace vyr::driver
