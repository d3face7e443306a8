// The model's register behaviour and its set-up. The words and bits are written out here as the
// hardware documents them rather than taken from the driver's constants, so that a fault in
// those constants shows up against the model instead of being shared by it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vyr/driver/register_window.hpp>
#include <vyr/sim/model.hpp>

namespace vyr::sim {

namespace {

using driver::invalid_error;
using std::chrono::nanoseconds;

// Each tile's block takes 64 bytes, sixteen registers of four bytes, from this offset on: tile 2
// starts at 0x30000 + 2 * 64 = 0x30080. Offsets below it are plain stored words.
constexpr std::uint32_t TILE_BLOCKS_START = 0x30000;
constexpr std::uint32_t CONTEXTS = 7;
constexpr std::uint32_t M_REGISTERS = 16;

// Tile debug register indices.
constexpr std::uint32_t CONTEXT_STATE = 0;
// Bit c stands for context c, in this register and in the resume register.
constexpr std::uint32_t RUN_BREAK = 1;
constexpr std::uint32_t DEBUG_INSTRUCTION = 3;
constexpr std::uint32_t DEBUG_CONTEXT = 4;
constexpr std::uint32_t CONTEXT_RESUME = 6;
constexpr std::uint32_t DEBUG_DATA = 7;
constexpr std::uint32_t DEBUG_STATUS = 8;
constexpr std::uint32_t DEBUG_CONTROL = 9;

constexpr std::uint32_t ISSUE_CONTROL = 6;
constexpr std::uint32_t STATUS_BUSY = 0x8;
constexpr std::uint32_t RUNNING = 1;
constexpr std::uint32_t STOPPED = 2;

// The built-in words: M m to the debug data register, the debug data register to M m, and the
// program counter to M0.
constexpr std::uint32_t PUT_DEBUG_DATA = 0x43008070;
// Bits 20 to 23 carry m, so 0x43508070 names M5.
constexpr std::uint32_t PUT_DEBUG_DATA_FIELD = 0x00f00000;
constexpr std::uint32_t GET_DEBUG_DATA = 0x41000070;
// Here m sits in bits 16 to 19 instead: 0x41050070 names M5.
constexpr std::uint32_t GET_DEBUG_DATA_FIELD = 0x000f0000;
constexpr std::uint32_t PROGRAM_COUNTER_TO_M0 = 0x41000000;

// Masking the register field out folds the sixteen forms of the word into one: 0x43508070 becomes
// 0x43008070 and matches, while 0x43008071 differs outside the field and does not.
[[nodiscard]] constexpr bool is_put_debug_data(std::uint32_t word) noexcept {
  return (word & ~PUT_DEBUG_DATA_FIELD) == PUT_DEBUG_DATA;
}
[[nodiscard]] constexpr bool is_get_debug_data(std::uint32_t word) noexcept {
  return (word & ~GET_DEBUG_DATA_FIELD) == GET_DEBUG_DATA;
}
// Decides which words set_special_register refuses. It has to cover each word that run() handles
// itself.
[[nodiscard]] constexpr bool is_built_in(std::uint32_t word) noexcept {
  return is_put_debug_data(word) || is_get_debug_data(word) || word == PROGRAM_COUNTER_TO_M0;
}

// States 2 and 3 both count as stopped; 0 (inactive) and 1 (running) do not.
[[nodiscard]] constexpr bool is_stopped(std::uint32_t state) noexcept { return state >= STOPPED; }

[[nodiscard]] Result<void> check_tile(std::uint16_t tile) {
  if (tile >= TILE_COUNT) return std::unexpected(invalid_error("tile out of range"));
  return {};
}

// The tile is checked first, so tile 5120 with context 7 is reported as a bad tile.
[[nodiscard]] Result<void> check_tile_context(std::uint16_t tile, std::uint32_t context) {
  if (auto checked = check_tile(tile); !checked) return checked;
  if (context >= CONTEXTS) return std::unexpected(invalid_error("tile context out of range"));
  return {};
}

[[nodiscard]] Result<void> check_m_register(std::uint32_t register_index) {
  if (register_index >= M_REGISTERS) {
    return std::unexpected(invalid_error("M register index out of range"));
  }
  return {};
}

// Zero is allowed: the stop or the instruction's status is then due at once.
[[nodiscard]] Result<void> check_latency(nanoseconds latency) {
  if (latency < nanoseconds::zero()) return std::unexpected(invalid_error("negative latency"));
  return {};
}

}  // namespace

// The plain area gets one word per four bytes, 0xc000 in all. The tile pointers start out null,
// and tile_at makes a block when a tile is first touched.
Model::Model() : words_(TILE_BLOCKS_START / 4), tiles_(TILE_COUNT) {}

// Set-up and inspection.

Result<void> Model::set_context_state(std::uint16_t tile, std::uint32_t context,
                                      std::uint32_t state) {
  auto found = context_at(tile, context);
  if (!found) return std::unexpected(std::move(found).error());
  if (state > 3) return std::unexpected(invalid_error("tile context state out of range"));
  Tile& block = tile_at(tile);
  settle(block);
  Context& target = **found;
  target.state = state;
  // A context set running while its run break bit is already set begins its stop now, so the
  // latency counts from this call and not from the earlier register write. In the other states no
  // stop is pending.
  target.stop_pending = state == RUNNING && (block.stored[RUN_BREAK] & (1U << context)) != 0;
  target.stop_from = now_;
  // The latency is copied into the context, so a later set_stop_latency does not move a stop that
  // has already begun.
  target.stop_latency = stop_latency_;
  return {};
}

Result<void> Model::set_program_counter(std::uint16_t tile, std::uint32_t context,
                                        std::uint32_t value) {
  auto found = context_at(tile, context);
  if (!found) return std::unexpected(std::move(found).error());
  (*found)->program_counter = value;
  return {};
}

Result<void> Model::set_m_register(std::uint16_t tile, std::uint32_t context,
                                   std::uint32_t register_index, std::uint32_t value) {
  // Both checks come before tile_at, so a refused call creates no block.
  if (auto checked = check_tile_context(tile, context); !checked) return checked;
  if (auto checked = check_m_register(register_index); !checked) return checked;
  tile_at(tile).contexts.at(context).m.at(register_index) = value;
  return {};
}

Result<void> Model::set_special_register(std::uint16_t tile, std::uint32_t context,
                                         std::uint32_t instruction, std::uint32_t value) {
  if (auto checked = check_tile_context(tile, context); !checked) return checked;
  // run() tries the built-in words before the specials, so a value registered under one of them
  // would never be delivered.
  if (is_built_in(instruction)) return std::unexpected(invalid_error("built-in TDI instruction"));
  auto& specials = tile_at(tile).contexts.at(context).specials;
  // Keeps one entry per word. run() takes the first match, so a second entry for the same word
  // would never be found.
  const auto same = std::ranges::find(specials, instruction, &Special::instruction);
  if (same != specials.end()) {
    same->value = value;
  } else {
    specials.push_back({instruction, value});
  }
  return {};
}

Result<std::uint32_t> Model::context_state(std::uint16_t tile, std::uint32_t context) const {
  auto found = find_context(tile, context);
  if (!found) return std::unexpected(std::move(found).error());
  // Worked out from the clock without storing it, so a stop that is due shows here even when no
  // register write has settled it yet.
  return effective_state(**found);
}

Result<std::uint32_t> Model::program_counter(std::uint16_t tile, std::uint32_t context) const {
  auto found = find_context(tile, context);
  if (!found) return std::unexpected(std::move(found).error());
  return (*found)->program_counter;
}

Result<std::uint32_t> Model::m_register(std::uint16_t tile, std::uint32_t context,
                                        std::uint32_t register_index) const {
  auto found = find_context(tile, context);
  if (!found) return std::unexpected(std::move(found).error());
  if (auto checked = check_m_register(register_index); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return (*found)->m.at(register_index);
}

Result<std::uint32_t> Model::register_value(std::uint32_t offset) const {
  // The indexing below relies on this check: the offset must be a multiple of four and inside the
  // window. The last one, 0x7fffc, gives tile 5119 and register 15.
  if (auto checked = driver::detail::check_offset(offset); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (offset < TILE_BLOCKS_START) return words_[offset / 4];
  const auto tile = static_cast<std::uint16_t>((offset - TILE_BLOCKS_START) / 64);
  const Tile* block = tiles_[tile].get();
  // An untouched tile reads as zero, and this const call does not create its block.
  if (block == nullptr) return 0U;
  return tile_register_value(*block, (offset / 4) % 16);
}

Result<void> Model::set_stop_latency(nanoseconds latency) {
  if (auto checked = check_latency(latency); !checked) return checked;
  stop_latency_ = latency;
  return {};
}

Result<void> Model::set_instruction_latency(nanoseconds latency) {
  if (auto checked = check_latency(latency); !checked) return checked;
  // Applies from the next issue on; a word already issued keeps the latency it started with.
  instruction_latency_ = latency;
  return {};
}

Result<void> Model::set_access_cost(nanoseconds cost) {
  // Zero is refused because the clock moves only by this cost: with no movement, a loop that polls
  // a stuck tile would never see its deadline pass.
  if (cost <= nanoseconds::zero())
    return std::unexpected(invalid_error("access cost not positive"));
  access_cost_ = cost;
  return {};
}

Result<void> Model::never_stop(std::uint16_t tile, std::uint32_t context) {
  if (auto checked = check_tile_context(tile, context); !checked) return checked;
  Tile& block = tile_at(tile);
  settle(block);  // a stop that has already happened stays
  // effective_state honours this flag for as long as the model lives; nothing here clears it.
  block.contexts.at(context).never_stop = true;
  return {};
}

Result<void> Model::stay_busy(std::uint16_t tile) {
  if (auto checked = check_tile(tile); !checked) return checked;
  // issue copies this flag, so a word issued before the call still finishes.
  tile_at(tile).stay_busy = true;
  return {};
}

Result<void> Model::fail_instruction(std::uint32_t instruction, std::uint32_t status) {
  // A failure status must not be 0, which reads as success, nor contain the busy bit 8, which
  // would read as still running.
  if (status == 0 || status > 7) {
    return std::unexpected(invalid_error("TDI failure status out of range"));
  }
  // Keyed by the word alone, so it fails in every tile and context. A second call for the same
  // word replaces the status.
  failing_[instruction] = status;
  return {};
}

// Register accesses.

std::uint32_t Model::load(std::uint32_t offset) {
  if (offset >= TILE_BLOCKS_START) {
    // The tile path records the access and moves the clock itself; doing so here as well would
    // count the access twice.
    return read_tile_register(static_cast<std::uint16_t>((offset - TILE_BLOCKS_START) / 64),
                              (offset / 4) % 16);
  }
  const std::uint32_t value = words_[offset / 4];
  // The value is taken before the clock moves, so an access sees the model as it was when the
  // access began.
  record(offset, false, value);
  advance();
  return value;
}

void Model::store(std::uint32_t offset, std::uint32_t value) {
  if (offset >= TILE_BLOCKS_START) {
    write_tile_register(static_cast<std::uint16_t>((offset - TILE_BLOCKS_START) / 64),
                        (offset / 4) % 16, value);
    return;
  }
  words_[offset / 4] = value;
  record(offset, true, value);
  advance();
}

std::uint32_t Model::read_tile_register(std::uint16_t tile, std::uint32_t index) {
  // Goes through tile_at, so even a read creates the tile's block.
  const std::uint32_t value = tile_register_value(tile_at(tile), index);
  record(TILE_BLOCKS_START + 64U * tile + 4U * index, false, value);
  advance();
  return value;
}

void Model::write_tile_register(std::uint16_t tile, std::uint32_t index, std::uint32_t value) {
  // The write acts at the time before its own cost: a stop or instruction begun at t is 1 us old
  // when a following access starts at 1 us per access.
  tile_register_write(tile_at(tile), index, value);
  // Writes that the register ignores are recorded too, with the word that was written.
  record(TILE_BLOCKS_START + 64U * tile + 4U * index, true, value);
  advance();
}

std::uint32_t Model::tile_register_value(const Tile& tile, std::uint32_t index) const {
  switch (index) {
    case CONTEXT_STATE: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < CONTEXTS; ++c) {
        // Context c takes bits 2c and 2c + 1: state 2 in context 1 contributes 2 << 2 = 8.
        states |= effective_state(tile.contexts.at(c)) << (2 * c);
      }
      return states;
    }
    case DEBUG_STATUS: return status_word(tile);
    default: return tile.stored.at(index);
  }
}

void Model::tile_register_write(Tile& tile, std::uint32_t index, std::uint32_t value) {
  switch (index) {
    case CONTEXT_STATE:
    case DEBUG_STATUS: return;  // read-only: the write is ignored
    case RUN_BREAK: write_run_break(tile, value); return;
    case CONTEXT_RESUME: resume(tile, value); return;
    case DEBUG_INSTRUCTION: issue(tile, value); return;
    default: tile.stored.at(index) = value; return;
  }
}

// A stop is due once the context has run with its bit set for the latency in force when that
// began. Differences of two times on the clock cannot overflow; sums could.
std::uint32_t Model::effective_state(const Context& context) const noexcept {
  // The bound is inclusive: with a latency of 5 us the context still runs at 4 us and is stopped
  // at exactly 5 us.
  if (context.state == RUNNING && context.stop_pending && !context.never_stop &&
      now_ - context.stop_from >= context.stop_latency) {
    return STOPPED;
  }
  return context.state;
}

std::uint32_t Model::status_word(const Tile& tile) const noexcept {
  // Before the first issue the status is 0, the same as after a success.
  if (!tile.issued) return 0;
  // The bound is strict: with a latency of 2 us, a read 1 us after the issue is busy and one at 2
  // us gets the result.
  if (tile.busy_for_good || now_ - tile.issued_at < tile.busy_for) return STATUS_BUSY;
  return tile.status;
}

// Makes the stops that are due real, before a change that depends on the state.
void Model::settle(Tile& tile) noexcept {
  for (Context& context : tile.contexts) {
    context.state = effective_state(context);
    // Keeps the rule that only a running context has a stop pending. A never_stop context stays
    // running and keeps its request.
    if (context.state != RUNNING) context.stop_pending = false;
  }
}

void Model::write_run_break(Tile& tile, std::uint32_t value) {
  // Must come before the bits change. With a latency of 5 us and the bit cleared at 6 us, the
  // context stopped at 5 us; without this step the clearing below would undo that stop.
  settle(tile);
  const std::uint32_t old = tile.stored[RUN_BREAK];
  tile.stored[RUN_BREAK] = value;
  for (std::uint32_t c = 0; c < CONTEXTS; ++c) {
    const std::uint32_t bit = 1U << c;
    Context& context = tile.contexts.at(c);
    if ((value & bit) == 0) {
      context.stop_pending = false;  // cleared in time: no stop
    } else if ((old & bit) == 0 && context.state == RUNNING) {
      // Reached only when the bit goes from 0 to 1 on a running context, so writing a set bit
      // again does not restart the latency.
      context.stop_pending = true;
      context.stop_from = now_;
      context.stop_latency = stop_latency_;
    }
  }
}

void Model::resume(Tile& tile, std::uint32_t value) {
  // The loop below reads the stored states directly, so stops that are due have to be in them
  // first.
  settle(tile);
  tile.stored[CONTEXT_RESUME] = value;
  for (std::uint32_t c = 0; c < CONTEXTS; ++c) {
    const std::uint32_t bit = 1U << c;
    Context& context = tile.contexts.at(c);
    // A set run break bit holds the context, and an inactive one is not started. Bits above
    // context 6 are stored but start nothing.
    if ((value & bit) != 0 && is_stopped(context.state) && (tile.stored[RUN_BREAK] & bit) == 0) {
      context.state = RUNNING;
    }
  }
}

void Model::issue(Tile& tile, std::uint32_t instruction) {
  // Kept even when the word fails, so the register reads back what was written.
  tile.stored[DEBUG_INSTRUCTION] = instruction;
  tile.issued = true;
  tile.issued_at = now_;
  tile.busy_for = instruction_latency_;
  tile.busy_for_good = tile.stay_busy;
  // The word takes effect at once and only its status is held back for the latency. A tile that
  // stays busy does not run the word, so its data and M registers keep their values.
  tile.status = tile.stay_busy ? STATUS_BUSY : run(tile, instruction);
}

// Runs a word in the context that the debug context register names; gives its status. A word
// that fails changes nothing.
std::uint32_t Model::run(Tile& tile, std::uint32_t instruction) const {
  const std::uint32_t context_number = tile.stored[DEBUG_CONTEXT];
  // Tested before the failing words, so a word made to fail with 5 still gives the general failure
  // status when the control is wrong.
  if (tile.stored[DEBUG_CONTROL] != ISSUE_CONTROL || context_number >= CONTEXTS) {
    return FAILURE_STATUS;
  }
  // Looked up before the built-in words, so those can be made to fail as well.
  if (const auto failing = failing_.find(instruction); failing != failing_.end()) {
    return failing->second;
  }
  Context& context = tile.contexts.at(context_number);
  std::uint32_t& data = tile.stored[DEBUG_DATA];
  if (is_put_debug_data(instruction)) {
    // Shifting 0x43508070 right by 20 gives 0x435, whose low four bits are 5. The mask keeps the
    // index below 16.
    data = context.m.at((instruction >> 20) & 0xf);
    return 0;
  }
  if (is_get_debug_data(instruction)) {
    context.m.at((instruction >> 16) & 0xf) = data;
    return 0;
  }
  if (instruction == PROGRAM_COUNTER_TO_M0) {
    // Overwrites M0, as the special words do; a caller that needs the old M0 has to save it first.
    context.m[0] = context.program_counter;
    return 0;
  }
  // Specials belong to one context, so a word registered for context 3 fails in context 4.
  const auto special = std::ranges::find(context.specials, instruction, &Special::instruction);
  if (special != context.specials.end()) {
    context.m[0] = special->value;
    return 0;
  }
  return FAILURE_STATUS;
}

void Model::record(std::uint32_t offset, bool write, std::uint32_t value) {
  if (tracing_) trace_.push_back({offset, write, value});
}

// Saturates at the end of the clock: every deadline has passed there.
void Model::advance() noexcept {
  // Compares against the remaining room because adding first could overflow. The cost is positive,
  // so the subtraction cannot.
  now_ = now_ > nanoseconds::max() - access_cost_ ? nanoseconds::max() : now_ + access_cost_;
}

Model::Tile& Model::tile_at(std::uint16_t tile) {
  std::unique_ptr<Tile>& block = tiles_.at(tile);
  if (!block) block = std::make_unique<Tile>();
  return *block;
}

Result<Model::Context*> Model::context_at(std::uint16_t tile, std::uint32_t context) {
  if (auto checked = check_tile_context(tile, context); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return &tile_at(tile).contexts.at(context);
}

Result<const Model::Context*> Model::find_context(std::uint16_t tile, std::uint32_t context) const {
  if (auto checked = check_tile_context(tile, context); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Stands for the contexts of all tiles without a block. It is static because the caller keeps a
  // pointer to it after the return.
  static const Context untouched{};
  const Tile* block = tiles_[tile].get();
  return block == nullptr ? &untouched : &block->contexts.at(context);
}

namespace detail {

Result<ModelRegisters::Block> ModelRegisters::block(std::uint16_t physical_tile,
                                                    std::uint32_t first_register) const {
  // Only the tile is checked here; the register index serves just to build the refusal.
  if (!driver::detail::is_tile_block_in_window(physical_tile)) {
    return driver::detail::tile_block_refused<Block>(physical_tile, first_register);
  }
  return Block(*model_, physical_tile);
}

}  // namespace detail
}  // namespace vyr::sim
