// A model of the device's register window and tile debug interface, for running and testing
// code without hardware. The model follows the register contract that the library relies on;
// where the hardware leaves a behaviour open, the rule the model picks is said below.
//
// The register window
//   Hardware: 0x80000 bytes of 32-bit registers at 4-aligned offsets 0 to 0x7fffc.
//   Model: every word is stored, 0 at first. Outside the tile debug blocks a register holds what
//   was last written to it.
//
// Tile debug blocks
//   Hardware: 16 registers per tile at 0x30000 + 64 * tile; tiles 0 to 5119 fill the window up
//   to its end. Each tile runs 7 contexts.
//   Model: every one of those blocks is a tile with 7 contexts, each with a 2-bit run state,
//   a program counter, M registers 0 to 15 and the special registers that a caller registers.
//   Registers 1 (run break), 3 (debug instruction), 4 (debug context), 6 (context resume),
//   7 (debug data), 9 (debug control) and the unused 2, 5 and 10 to 15 keep what was last
//   written; a read of them gives that word.
//
// Context state register (0)
//   Hardware: context c's state at bits 2c and 2c+1: 0 inactive, 1 running, 2 and 3 stopped.
//   Model: reads the states of the 7 contexts (bits 14 to 31 read 0); writes are ignored.
//
// Run break register (1)
//   Hardware: bit c asks context c to stop.
//   Model: a running context whose bit has been set for the stop latency reads stopped (2),
//   evaluated on the model's clock whenever the state is looked at. The latency counts from
//   the later of the bit being set and the context starting to run. Clearing the bit before
//   then cancels the stop; clearing it afterwards leaves the context stopped. An inactive or a
//   stopped context does not change; a context marked never_stop ignores the bit.
//
// Context resume register (6)
//   Hardware: a write of bit c lets context c run again.
//   Model: for every bit c (0 to 6) of the word written, a stopped context (2 or 3) whose run
//   break bit is clear becomes running (1). A stopped context whose bit is still set stays
//   stopped, and a running or inactive one does not change. Bits 7 to 31 are ignored.
//
// Debug instruction register (3)
//   Hardware: writing it issues the word in the context that the debug context register names;
//   the debug status register shows busy until the instruction finishes.
//   Model: the word is issued at its write, whatever the context's run state, and its effect
//   lands then. The checks run in this order, the first that applies deciding:
//     1. the tile was made to stay busy: the status reads busy for good; nothing happens;
//     2. debug control (9) is not 6, or debug context (4) is 7 or more: FAILURE_STATUS;
//     3. the word was made to fail (fail_instruction): that status;
//     4. put_debug_data_m(m), 0x43008070 with m in bits 20 to 23: M m -> debug data;
//        get_debug_data_m(m), 0x41000070 with m in bits 16 to 19: debug data -> M m;
//        0x41000000: program counter -> M0;
//     5. a special register registered for the context with that word: its value -> M0;
//     6. any other word: FAILURE_STATUS.
//   A failing word changes nothing but the status. An issue while an earlier instruction is
//   still busy replaces that instruction.
//
// Debug status register (8)
//   Hardware: bit 3 busy, bits 0 to 2 failure.
//   Model: reads 0 until the first issue; after an issue 0x8 for the instruction latency, then
//   the word's status: 0, or a failure status of bits 0 to 2 alone. Writes are ignored.
//
// Time
//   Hardware: the library's waits poll against deadlines 100 ms ahead on a monotonic clock.
//   Model: time is simulated. A register access takes place at the model's current time, and
//   then the clock moves on by the access cost (1 us unless set), so a wait that never ends
//   gives up after about 100,000 accesses and takes milliseconds of real time. Model::now()
//   is the clock that the simulated device's waits read. Reading it, set-up and inspection
//   take no time. The clock saturates at the largest nanoseconds value; from there on every
//   deadline counts as passed.
//
// Rules the hardware leaves open, as the model settles them:
// - Latencies: stop latency 5 us and instruction latency 2 us unless set, so that at the default
//   access cost a stop shows at the fifth state read and an instruction is done at the second
//   status read: both waits poll before they end. A latency applies to the stops requested and
//   the words issued after it is set.
// - A stop takes effect once the latency has passed, whenever it is looked at; the state does
//   not change at any other moment.
// - A resume of a context whose run-break bit is still set, or that is not stopped, does nothing.
// - A word runs in any run state, and an issue while the tile is busy replaces the instruction.
// - The debug status register reads 0 before the first issue; the failure status of the model's
//   own refusals is FAILURE_STATUS (0x1).
// - Faults last for the life of the model.
// - A model and the devices on it are used by one thread at a time.
//
// Set-up and inspection calls refuse, with DriverError::Invalid and no change, a tile of 5120
// or more ("tile out of range"), a context of 7 or more ("tile context out of range"), an M
// register of 16 or more ("M register index out of range"), a state above 3 ("tile context
// state out of range"), a failure status outside 1 to 7 ("TDI failure status out of range"), a
// negative latency ("negative latency"), an access cost of zero or less ("access cost not
// positive"), a built-in word as a special register ("built-in TDI instruction"), and an offset
// that read_config refuses (its own "configuration offset 0x..." error). The tile is checked
// first, then the context, then the rest.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>
#include <vyr/driver/error.hpp>

namespace vyr::sim {

using driver::Result;

inline constexpr std::uint32_t TILE_COUNT = 5120;     // tile debug blocks in the window
inline constexpr std::uint32_t FAILURE_STATUS = 0x1;  // status of a word the model cannot run

// One register access as the device saw it: a read with the value it gave, or a write with the
// value written.
struct Access {
  std::uint32_t offset;
  bool write;
  std::uint32_t value;
  friend bool operator==(const Access&, const Access&) = default;
};

namespace detail {
class ModelRegisters;
}

class Model {  // every context inactive, every register 0, clock at 0
 public:
  Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;
  ~Model() = default;

  [[nodiscard]] Result<void> set_context_state(std::uint16_t tile, std::uint32_t context,
                                               std::uint32_t state);
  [[nodiscard]] Result<void> set_program_counter(std::uint16_t tile, std::uint32_t context,
                                                 std::uint32_t value);
  [[nodiscard]] Result<void> set_m_register(std::uint16_t tile, std::uint32_t context,
                                            std::uint32_t register_index, std::uint32_t value);
  // Registers a special register of the context: executing `instruction` there places `value`
  // in M0. Registering the same word again replaces the value.
  [[nodiscard]] Result<void> set_special_register(std::uint16_t tile, std::uint32_t context,
                                                  std::uint32_t instruction, std::uint32_t value);

  // The state as the context state register would read it now.
  [[nodiscard]] Result<std::uint32_t> context_state(std::uint16_t tile,
                                                    std::uint32_t context) const;
  [[nodiscard]] Result<std::uint32_t> program_counter(std::uint16_t tile,
                                                      std::uint32_t context) const;
  [[nodiscard]] Result<std::uint32_t> m_register(std::uint16_t tile, std::uint32_t context,
                                                 std::uint32_t register_index) const;
  // The word that a read of the register would give now; no access, no time, no trace.
  [[nodiscard]] Result<std::uint32_t> register_value(std::uint32_t offset) const;

  [[nodiscard]] Result<void> set_stop_latency(std::chrono::nanoseconds latency);
  [[nodiscard]] Result<void> set_instruction_latency(std::chrono::nanoseconds latency);
  [[nodiscard]] Result<void> set_access_cost(std::chrono::nanoseconds cost);

  // Faults. Each lasts for the life of the model.
  [[nodiscard]] Result<void> never_stop(std::uint16_t tile, std::uint32_t context);
  [[nodiscard]] Result<void> stay_busy(std::uint16_t tile);
  // On every tile; setting the same word again replaces its status.
  [[nodiscard]] Result<void> fail_instruction(std::uint32_t instruction, std::uint32_t status);

  [[nodiscard]] std::chrono::nanoseconds now() const noexcept { return now_; }

  void set_tracing(bool on) noexcept { tracing_ = on; }
  [[nodiscard]] std::span<const Access> trace() const noexcept { return trace_; }
  void clear_trace() noexcept { trace_.clear(); }

 private:
  friend class detail::ModelRegisters;

  struct Special {
    std::uint32_t instruction;
    std::uint32_t value;
  };

  struct Context {
    std::uint32_t state = 0;
    std::uint32_t program_counter = 0;
    std::array<std::uint32_t, 16> m{};
    std::vector<Special> specials;
    bool never_stop = false;
    // Running with its run break bit set since `stop_from`: stopped once `stop_latency`, the
    // latency in force when that began, has passed.
    bool stop_pending = false;
    std::chrono::nanoseconds stop_from{};
    std::chrono::nanoseconds stop_latency{};
  };

  struct Tile {
    std::array<std::uint32_t, 16> stored{};  // the registers that keep their last write
    std::array<Context, 7> contexts{};
    bool stay_busy = false;
    // The last instruction issued: busy from `issued_at` for `busy_for` (the instruction
    // latency at its issue), or for good; then `status`.
    bool issued = false;
    bool busy_for_good = false;
    std::chrono::nanoseconds issued_at{};
    std::chrono::nanoseconds busy_for{};
    std::uint32_t status = 0;
  };

  // The register accesses of the simulated device: each is recorded while tracing is on and
  // takes the access cost. A tile's register index is below 16.
  [[nodiscard]] std::uint32_t load(std::uint32_t offset);
  void store(std::uint32_t offset, std::uint32_t value);
  [[nodiscard]] std::uint32_t read_tile_register(std::uint16_t tile, std::uint32_t index);
  void write_tile_register(std::uint16_t tile, std::uint32_t index, std::uint32_t value);

  // The same without time or trace.
  [[nodiscard]] std::uint32_t tile_register_value(const Tile& tile, std::uint32_t index) const;
  void tile_register_write(Tile& tile, std::uint32_t index, std::uint32_t value);

  [[nodiscard]] std::uint32_t effective_state(const Context& context) const noexcept;
  [[nodiscard]] std::uint32_t status_word(const Tile& tile) const noexcept;
  void settle(Tile& tile) noexcept;
  void write_run_break(Tile& tile, std::uint32_t value);
  void resume(Tile& tile, std::uint32_t value);
  void issue(Tile& tile, std::uint32_t instruction);
  [[nodiscard]] std::uint32_t run(Tile& tile, std::uint32_t instruction) const;
  void record(std::uint32_t offset, bool write, std::uint32_t value);
  void advance() noexcept;

  [[nodiscard]] Tile& tile_at(std::uint16_t tile);
  [[nodiscard]] Result<Context*> context_at(std::uint16_t tile, std::uint32_t context);
  [[nodiscard]] Result<const Context*> find_context(std::uint16_t tile,
                                                    std::uint32_t context) const;

  std::vector<std::uint32_t> words_;                // the window below the tile debug blocks
  std::vector<std::unique_ptr<Tile>> tiles_;        // made when first touched
  std::map<std::uint32_t, std::uint32_t> failing_;  // word -> failure status
  std::chrono::nanoseconds now_{};
  std::chrono::nanoseconds access_cost_{std::chrono::microseconds(1)};
  std::chrono::nanoseconds stop_latency_{std::chrono::microseconds(5)};
  std::chrono::nanoseconds instruction_latency_{std::chrono::microseconds(2)};
  bool tracing_ = false;
  std::vector<Access> trace_;
};

namespace detail {

// The model as a register access for the shared device operations: a tile's block checked
// once, then accesses that cannot fail, each one a register access of the model.
class ModelRegisters {
 public:
  explicit ModelRegisters(Model& model) noexcept : model_(&model) {}

  class Block {
   public:
    Block(Model& model, std::uint16_t tile) noexcept : model_(&model), tile_(tile) {}
    [[nodiscard]] std::uint32_t read(std::uint32_t register_index) const {
      return model_->read_tile_register(tile_, register_index);
    }
    void write(std::uint32_t register_index, std::uint32_t value) const {
      model_->write_tile_register(tile_, register_index, value);
    }

   private:
    Model* model_;
    std::uint16_t tile_;
  };

  [[nodiscard]] Result<Block> block(std::uint16_t physical_tile,
                                    std::uint32_t first_register) const;
  [[nodiscard]] std::uint32_t load(std::uint32_t offset) const { return model_->load(offset); }
  void store(std::uint32_t offset, std::uint32_t value) const { model_->store(offset, value); }

 private:
  Model* model_;
};

// The simulated time as the waits read it. Adding a timeout saturates, so that a clock at its
// end finds every deadline passed instead of overflowing.
struct ModelTime {
  std::chrono::nanoseconds since_start;
  friend ModelTime operator+(ModelTime time, std::chrono::milliseconds offset) noexcept {
    const std::chrono::nanoseconds step = offset;
    if (time.since_start > std::chrono::nanoseconds::max() - step) {
      return {std::chrono::nanoseconds::max()};
    }
    return {time.since_start + step};
  }
  friend bool operator>=(ModelTime a, ModelTime b) noexcept {
    return a.since_start >= b.since_start;
  }
};

class ModelClock {
 public:
  explicit ModelClock(const Model& model) noexcept : model_(&model) {}
  [[nodiscard]] ModelTime now() const noexcept { return {model_->now()}; }

 private:
  const Model* model_;
};

}  // namespace detail
}  // namespace vyr::sim
