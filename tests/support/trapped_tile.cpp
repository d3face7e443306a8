/*
 * Steps the Device through its register accesses one machine instruction at a time and plays the
 * tile's side of each write. The constructor finds the Device's mappings, installs two signal
 * handlers and closes the mappings. From then on an access goes through on_fault, which opens the
 * window, and on_step, which records the word, calls State::answer and closes the window again.
 * The handlers take no argument of their own, so they reach the tile through the global active.
 * The tile's own register traffic uses the test's mapping, which stays open, so it neither faults
 * nor enters the trace.
 */
#include "trapped_tile.hpp"

#include <sys/mman.h>
#include <ucontext.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>

#include "tile_register_map.hpp"

namespace vyr::test {

namespace {

constexpr std::size_t WINDOW_SIZE = 0x80000;
constexpr std::size_t MAX_DEVICE_WINDOWS = 4;
// 65536 entries, allocated with the State, so that recording an access inside a signal handler
// needs no allocation.
constexpr std::size_t TRACE_CAPACITY = std::size_t{1} << 16;
constexpr greg_t TRAP_FLAG = 0x100;       // EFLAGS.TF: trap after the next instruction
constexpr greg_t PAGE_FAULT_WRITE = 0x2;  // page fault error code: the access was a write
constexpr std::uint32_t FAILED_STATUS = 0x1;

// The Device's mappings of a file: those of its path that are not the test's own.
std::vector<std::uint8_t*> device_mappings(const RegisterWindowFile& window) {
  std::vector<std::uint8_t*> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // The leading space makes the path match as a whole field, not as the tail of a longer path.
    // The file must still exist under this name, since Linux appends " (deleted)" to the entry of
    // a removed one.
    if (!line.ends_with(" " + window.path().string())) {
      continue;
    }
    // An entry starts with "start-end " in hex, and stoull stops at the first character that is
    // not a digit: 7f0000000000-7f0000080000 gives a length of 0x80000, a full window.
    const std::size_t dash = line.find('-');
    const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
    auto* mapping = reinterpret_cast<std::uint8_t*>(start);  // NOLINT: an address from the maps
    if (mapping != window.own_mapping() && end - start == WINDOW_SIZE) {
      found.push_back(mapping);
    }
  }
  return found;
}

}  // namespace

struct TrappedTile::State {
  struct Special {
    std::uint32_t context;
    std::uint32_t instruction;
    std::uint32_t value;
  };

  RegisterWindowFile* window = nullptr;
  std::uint16_t tile = 0;
  std::array<std::uint8_t*, MAX_DEVICE_WINDOWS> device_windows{};
  std::size_t device_window_count = 0;

  std::array<std::array<std::uint32_t, M_REGISTERS>, CONTEXTS> m{};
  std::array<std::uint32_t, CONTEXTS> program_counter{};
  std::array<bool, CONTEXTS> stops{true, true, true, true, true, true, true};
  std::array<Special, 8> specials{};
  std::size_t special_count = 0;

  std::unique_ptr<WindowAccess[]> trace = std::make_unique<WindowAccess[]>(TRACE_CAPACITY);
  std::size_t trace_size = 0;
  bool trace_overflowed = false;

  // The access that faulted and is being let through.
  std::uint8_t* pending_window = nullptr;
  // The pending fields carry one access from on_fault to on_step; a null pending_window means that
  // none is under way.
  std::uint32_t pending_offset = 0;
  bool pending_write = false;

  struct sigaction previous_fault{};
  struct sigaction previous_step{};

  [[nodiscard]] std::uint32_t reg(std::uint32_t index) const {
    return window->tile_register(tile, index);
  }
  void set_reg(std::uint32_t index, std::uint32_t value) {
    window->set_tile_register(tile, index, value);
  }

  // CONTEXT_STATE packs two bits per context: in the word 0x80, context 3 sits in bits 6 and 7 and
  // has state 2.
  [[nodiscard]] std::uint32_t state_of(std::uint32_t context) const {
    return (reg(reg::CONTEXT_STATE) >> (2 * context)) & 3U;
  }
  // Rewrites one context's two bits and keeps the others. The state must be 0 to 3, because a
  // larger value would spill into the next context.
  void set_state_of(std::uint32_t context, std::uint32_t state) {
    const std::uint32_t word = reg(reg::CONTEXT_STATE) & ~(3U << (2 * context));
    set_reg(reg::CONTEXT_STATE, word | (state << (2 * context)));
  }

  void protect(int protection) const {
    for (std::size_t i = 0; i < device_window_count; ++i) {
      ::mprotect(device_windows.at(i), WINDOW_SIZE, protection);
    }
  }

  [[nodiscard]] std::uint8_t* window_holding(const std::uint8_t* address) const {
    for (std::size_t i = 0; i < device_window_count; ++i) {
      std::uint8_t* start = device_windows.at(i);
      if (address >= start && address < start + WINDOW_SIZE) {
        return start;
      }
    }
    return nullptr;
  }

  // A full trace keeps its oldest entries and drops new ones; the tile goes on answering, and
  // complete() turns false.
  void record(const WindowAccess& access) {
    if (trace_size == TRACE_CAPACITY) {
      trace_overflowed = true;
      return;
    }
    trace[trace_size++] = access;
  }

  // A write has landed in the window; the tile answers it.
  void answer(std::uint32_t offset, std::uint32_t value) {
    // The block is 16 registers of 4 bytes. For tile 2 it starts at 0x30080, so a write at 0x3008c
    // is register 3, the debug instruction. Writes to registers without a case below need no
    // answer: the word already in the file is their whole effect.
    const std::uint32_t block = tile_register_offset(tile, 0);
    if (offset < block || offset >= block + 64) {
      return;
    }
    switch ((offset - block) / 4) {
      case reg::DEBUG_INSTRUCTION: execute(value); break;
      case reg::RUN_BREAK: stop(value); break;
      case reg::CONTEXT_RESUME: resume(value); break;
      default: break;
    }
  }

  void execute(std::uint32_t word) {
    const std::uint32_t context = reg(reg::DEBUG_CONTEXT);
    if (reg(reg::DEBUG_CONTROL) != 6 || context >= CONTEXTS) {
      set_reg(reg::DEBUG_STATUS, FAILED_STATUS);
      return;
    }
    auto& registers = m.at(context);
    // The mask clears the register number before the comparison: 0x43508070 matches and names M5.
    // Four bits cannot exceed the 16 registers.
    if ((word & ~0x00f00000U) == 0x43008070U) {
      set_reg(reg::DEBUG_DATA, registers.at((word >> 20) & 0xf));
    } else if ((word & ~0x000f0000U) == 0x41000070U) {
      registers.at((word >> 16) & 0xf) = reg(reg::DEBUG_DATA);
    } else if (word == 0x41000000U) {
      // The program counter, like a special value, replaces what M0 held.
      registers[0] = program_counter.at(context);
    } else if (const Special* special = special_for(context, word); special != nullptr) {
      registers[0] = special->value;
    } else {
      set_reg(reg::DEBUG_STATUS, FAILED_STATUS);
      return;
    }
    set_reg(reg::DEBUG_STATUS, 0);
  }

  // The first match wins, so setting the same context and instruction again has no effect. Words
  // that execute recognises itself do not get here.
  [[nodiscard]] const Special* special_for(std::uint32_t context, std::uint32_t word) const {
    for (std::size_t i = 0; i < special_count; ++i) {
      if (specials.at(i).context == context && specials.at(i).instruction == word) {
        return &specials.at(i);
      }
    }
    return nullptr;
  }

  // States 0 and 1 become 2, while 2 and 3 stay. With run_break 0x5 and a state word of 0x1,
  // contexts 0 and 2 stop and the word becomes 0x22. Clearing a bit does not restart a context;
  // that takes a write to CONTEXT_RESUME.
  void stop(std::uint32_t run_break) {
    for (std::uint32_t context = 0; context < CONTEXTS; ++context) {
      if ((run_break >> context & 1U) != 0 && stops.at(context) && state_of(context) < 2) {
        set_state_of(context, 2);
      }
    }
  }

  void resume(std::uint32_t bits) {
    // Uses the run break word as it stands now, so the Device has to clear a context's bit before
    // it writes the resume bit.
    const std::uint32_t run_break = reg(reg::RUN_BREAK);
    for (std::uint32_t context = 0; context < CONTEXTS; ++context) {
      if ((bits >> context & 1U) != 0 && (run_break >> context & 1U) == 0 &&
          state_of(context) >= 2) {
        set_state_of(context, 1);
      }
    }
  }
};

namespace {

TrappedTile::State* active = nullptr;

// The Device touched its window: let this one access through and stop right after it.
void on_fault(int /*signal*/, siginfo_t* info, void* raw_context) {
  TrappedTile::State* state = active;
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  std::uint8_t* window = state == nullptr ? nullptr : state->window_holding(address);
  if (window == nullptr) {
    // Not an access to a trapped window: the fault comes again and reaches the old handler.
    if (state != nullptr) {
      ::sigaction(SIGSEGV, &state->previous_fault, nullptr);
    } else {
      static_cast<void>(std::signal(SIGSEGV, SIG_DFL));
    }
    return;
  }
  auto* context = static_cast<ucontext_t*>(raw_context);
  state->pending_window = window;
  state->pending_offset = static_cast<std::uint32_t>(address - window);
  // The direction is saved here because it comes from the page fault's error code, which belongs
  // to this signal and not to the trap that follows.
  state->pending_write = (context->uc_mcontext.gregs[REG_ERR] & PAGE_FAULT_WRITE) != 0;
  ::mprotect(window, WINDOW_SIZE, PROT_READ | PROT_WRITE);
  // The changed flags take effect when the handler returns: the faulting instruction runs again,
  // now succeeds, and raises SIGTRAP.
  context->uc_mcontext.gregs[REG_EFL] |= TRAP_FLAG;
}

// The access has been made: record it, let the tile answer a write, and trap again.
void on_step(int /*signal*/, siginfo_t* /*info*/, void* raw_context) {
  TrappedTile::State* state = active;
  auto* context = static_cast<ucontext_t*>(raw_context);
  // A trap that no pending access explains, such as a breakpoint, gets the default action. SIGTRAP
  // is blocked during its own handler, so the raised signal is delivered on return.
  if (state == nullptr || state->pending_window == nullptr ||
      (context->uc_mcontext.gregs[REG_EFL] & TRAP_FLAG) == 0) {
    static_cast<void>(std::signal(SIGTRAP, SIG_DFL));
    static_cast<void>(std::raise(SIGTRAP));
    return;
  }
  // Without this, the Device would trap again after its next instruction.
  context->uc_mcontext.gregs[REG_EFL] &= ~TRAP_FLAG;
  // Accesses are reported by whole word: one at byte 0x3000e counts as 0x3000c.
  const std::uint32_t offset = state->pending_offset & ~3U;
  // Read after the access but before the tile answers, so the trace shows the Device's word and
  // not a reply.
  const std::uint32_t value = state->window->word(offset);
  state->record({offset, state->pending_write, value});
  if (state->pending_write) {
    state->answer(offset, value);
  }
  ::mprotect(state->pending_window, WINDOW_SIZE, PROT_NONE);
  state->pending_window = nullptr;
}

}  // namespace

// Prints for example "write 0x3000c = 0x43008070". std::hex is sticky, so the caller's flags are
// put back.
std::ostream& operator<<(std::ostream& out, const WindowAccess& access) {
  const std::ios::fmtflags flags = out.flags();
  out << (access.write ? "write 0x" : "read 0x") << std::hex << access.offset << " = 0x"
      << access.value;
  out.flags(flags);
  return out;
}

// The window must outlive this object, which keeps a pointer to it. Both checks come before any
// handler or protection changes, so a throw leaves the process as it was.
TrappedTile::TrappedTile(RegisterWindowFile& window, std::uint16_t tile)
    : state_(std::make_unique<State>()) {
  if (active != nullptr) {
    throw std::logic_error("one TrappedTile at a time");
  }
  state_->window = &window;
  state_->tile = tile;
  const std::vector<std::uint8_t*> mappings = device_mappings(window);
  if (mappings.empty() || mappings.size() > MAX_DEVICE_WINDOWS) {
    throw std::logic_error("open the Device on the window before trapping it");
  }
  for (std::uint8_t* mapping : mappings) {
    state_->device_windows.at(state_->device_window_count++) = mapping;
  }

  struct sigaction action{};
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = on_fault;
  ::sigaction(SIGSEGV, &action, &state_->previous_fault);
  action.sa_sigaction = on_step;
  ::sigaction(SIGTRAP, &action, &state_->previous_step);
  // Must precede protect: an access to a closed window while active is null would end in the
  // default SIGSEGV action.
  active = state_.get();
  state_->protect(PROT_NONE);
}

TrappedTile::~TrappedTile() {
  // The windows open first, while the handlers are still installed, so that no later access can
  // fault into a handler that has lost its tile.
  state_->protect(PROT_READ | PROT_WRITE);
  active = nullptr;
  ::sigaction(SIGSEGV, &state_->previous_fault, nullptr);
  ::sigaction(SIGTRAP, &state_->previous_step, nullptr);
}

// Sets the state directly, without the rules of stop and resume.
void TrappedTile::set_context_state(std::uint32_t context, std::uint32_t state) {
  state_->set_state_of(context, state);
}

std::uint32_t TrappedTile::context_state(std::uint32_t context) const {
  return state_->state_of(context);
}

// Affects later stop requests; a context that is already stopped stays so.
void TrappedTile::never_stop(std::uint32_t context) { state_->stops.at(context) = false; }

// M registers live in State, not in the file, so the Device sees them through debug instructions.
// An index out of range throws std::out_of_range.
void TrappedTile::set_m_register(std::uint32_t context, std::uint32_t index, std::uint32_t value) {
  state_->m.at(context).at(index) = value;
}

std::uint32_t TrappedTile::m_register(std::uint32_t context, std::uint32_t index) const {
  return state_->m.at(context).at(index);
}

void TrappedTile::set_program_counter(std::uint32_t context, std::uint32_t value) {
  state_->program_counter.at(context) = value;
}

void TrappedTile::set_special_register(std::uint32_t context, std::uint32_t instruction,
                                       std::uint32_t value) {
  state_->specials.at(state_->special_count++) = {context, instruction, value};
}

// A view of the live buffer: after clear_trace, new accesses overwrite the entries it shows.
std::span<const WindowAccess> TrappedTile::trace() const noexcept {
  return {state_->trace.get(), state_->trace_size};
}

bool TrappedTile::complete() const noexcept { return !state_->trace_overflowed; }

void TrappedTile::clear_trace() noexcept {
  state_->trace_size = 0;
  state_->trace_overflowed = false;
}

// Covers recorded accesses, so check complete() before relying on the absence of a word.
std::vector<std::uint32_t> TrappedTile::written(std::uint32_t index) const {
  std::vector<std::uint32_t> words;
  const std::uint32_t offset = tile_register_offset(state_->tile, index);
  for (const WindowAccess& access : trace()) {
    if (access.write && access.offset == offset) {
      words.push_back(access.value);
    }
  }
  return words;
}

// An empty trace gives true.
bool TrappedTile::only_own_block_touched() const {
  const std::uint32_t block = tile_register_offset(state_->tile, 0);
  for (const WindowAccess& access : trace()) {
    if (access.offset < block || access.offset >= block + 64) {
      return false;
    }
  }
  return true;
}

}  // namespace vyr::test
