// Drives random sequences of device operations, set-ups and faults on the simulated device, and
// traps when an operation breaks its restore guarantee or reports an error that the device
// operations do not have. After every operation, on every tile involved: each context's state is
// as before (a running context whose run-break bit was already set may have stopped on its
// own), the run break register holds its word, and every M register is as before unless the
// operation's own work changed it or a failing write-back word left it as the work did.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vyr/sim.hpp>

namespace {

using vyr::driver::DriverError;
using vyr::driver::Result;
using vyr::sim::Device;
using vyr::sim::Model;
using namespace std::chrono_literals;

// Traps instead of using assert, so the check also holds in builds that define NDEBUG, and the
// fuzzer sees a failed check as a crash.
void check(bool holds) {
  if (!holds) __builtin_trap();
}

// The first two tiles and the last one accepted: the checks below treat 5120 and above as out of
// range. Snapshots cover just these three, so a valid tile added to any_tile must be added here
// too.
constexpr std::array<std::uint16_t, 3> TILES = {0, 1, 5119};
constexpr std::uint32_t SPECIAL = 0x5a000001;
constexpr std::uint32_t PC_WORD = 0x41000000;

// The M index sits in bits 20 to 23, so M3 gives 0x43308070. Running such a word is expected to
// leave the M registers alone.
constexpr std::uint32_t put_word(std::uint32_t m) { return 0x43008070U | (m << 20); }
// The M index sits in bits 16 to 19, so M3 gives 0x41030070. Running such a word loads that M
// register from the tile's data register, as instruction() expects.
constexpr std::uint32_t get_word(std::uint32_t m) { return 0x41000070U | (m << 16); }
// Each tile has a 64-byte block from 0x30000; for tile 5119 the data register is at 0x7ffdc.
constexpr std::uint32_t data_offset(std::uint16_t tile) { return 0x30000U + 64U * tile + 0x1c; }
constexpr std::uint32_t run_break_offset(std::uint16_t tile) { return 0x30000U + 64U * tile + 0x4; }

// Accepts exactly one digit from 1 to 7, the same status range that fail_instruction takes in
// set_fault.
bool is_hex_status_text(std::string_view text) {
  constexpr std::string_view prefix = "TDI instruction failed with status 0x";
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 1) return false;
  const char digit = text.back();
  return digit >= '1' && digit <= '7';
}

bool is_offset_text(std::string_view text) {
  constexpr std::string_view prefix = "configuration offset 0x";
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  for (const char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // A leading zero is allowed only when it is the sole digit: 0x0 passes, 0x01 does not.
  return text.substr(prefix.size(), 1) != "0" || text.size() == prefix.size() + 1;
}

// The errors that the device operations give, and the work's own.
void check_known(const DriverError& error) {
  if (const auto* timeout = std::get_if<DriverError::Timeout>(&error.value)) {
    check(timeout->text == "stopping tile context" || timeout->text == "TDI instruction");
    return;
  }
  // An error that is neither a time-out nor Invalid traps here, so a new kind of device error must
  // be added to this function before the fuzzer accepts it.
  const auto* invalid = std::get_if<DriverError::Invalid>(&error.value);
  check(invalid != nullptr);
  const std::string& text = invalid->text;
  check(text == "tile context out of range" || text == "M register index out of range" ||
        text == "work failed" || is_hex_status_text(text) || is_offset_text(text));
}

// Checks only the failing side; callers compare the value of a successful result themselves.
template <class T>
void check_known(const Result<T>& result) {
  if (!result) check_known(result.error());
}

// What one tile looks like at one moment, indexed by context (0 to 6) and, for the M registers, by
// context and then register.
struct TileSnapshot {
  std::array<std::uint32_t, 7> states{};
  std::array<std::array<std::uint32_t, 16>, 7> m{};
  std::array<std::uint32_t, 7> program_counters{};
  std::uint32_t run_break = 0;
};

// Runs random steps on one simulated device and keeps its own record of the faults and special
// values that were accepted. Expected results come from that record and from reading the model
// directly, not through the device operation under test.
class Harness {
 public:
  explicit Harness(FuzzedDataProvider& input) : input_(input) {
    // Small latencies, and an access cost that makes a time-out cheap.
    check(model_.set_access_cost(pick({1us, 5us, 50us})).has_value());
    check(model_.set_stop_latency(std::chrono::microseconds(input_.ConsumeIntegralInRange(0, 20)))
              .has_value());
    check(model_
              .set_instruction_latency(
                  std::chrono::microseconds(input_.ConsumeIntegralInRange(0, 20)))
              .has_value());
  }

  void step() {
    // Values 0 to 4 prepare state or faults and 5 to 10 run one operation each. The remaining four
    // values, 11 to 14, all go to the scratch operation, which has the most variants.
    switch (input_.ConsumeIntegralInRange(0, 14)) {
      case 0: set_state(); return;
      case 1: set_values(); return;
      case 2: set_special(); return;
      case 3: set_fault(); return;
      case 4: write_run_break(); return;
      case 5:
        around([&](std::uint16_t t, std::uint32_t c) { return program_counter(t, c); });
        return;
      case 6: around([&](std::uint16_t t, std::uint32_t c) { return special(t, c); }); return;
      case 7: around([&](std::uint16_t t, std::uint32_t c) { return m_register(t, c); }); return;
      case 8: around([&](std::uint16_t t, std::uint32_t c) { return state(t, c); }); return;
      case 9: around([&](std::uint16_t t, std::uint32_t c) { return instruction(t, c); }); return;
      case 10: around([&](std::uint16_t t, std::uint32_t c) { return context_work(t, c); }); return;
      default: around([&](std::uint16_t t, std::uint32_t c) { return scratch(t, c); }); return;
    }
  }

 private:
  // What an operation may have changed in its context's M registers, besides nothing.
  struct Allowed {
    std::array<std::optional<std::uint32_t>, 16> m{};  // the value the operation left
    // Takes precedence over m in around(): a register marked here is not compared at all.
    std::array<bool, 16> any{};                        // left unconstrained
  };

  template <class T>
  T pick(std::initializer_list<T> values) {
    // The list must not be empty, since size() - 1 would wrap around.
    const auto index = input_.ConsumeIntegralInRange<std::size_t>(0, values.size() - 1);
    return *(values.begin() + index);
  }

  std::uint16_t any_tile() {
    // About one draw in sixteen gives an invalid tile, so rejection is exercised while most
    // operations still reach a real tile.
    if (input_.ConsumeIntegralInRange(0, 15) == 0) return pick<std::uint16_t>({5120, 65535});
    return pick<std::uint16_t>({TILES[0], TILES[1], TILES[2]});
  }
  std::uint32_t any_context() {
    // The same odds for contexts: 7 is the first invalid index, and 0xffffffff would show up a
    // bounds check that overflows.
    if (input_.ConsumeIntegralInRange(0, 15) == 0) return pick<std::uint32_t>({7, 0xffffffff});
    return input_.ConsumeIntegralInRange<std::uint32_t>(0, 6);
  }
  std::uint32_t any_word() {
    // Favours words with a known meaning, because a random 32-bit value would hardly ever hit one.
    // Values 4 and 5 both give a random word.
    switch (input_.ConsumeIntegralInRange(0, 5)) {
      case 0: return PC_WORD;
      case 1: return put_word(input_.ConsumeIntegralInRange<std::uint32_t>(0, 15));
      case 2: return get_word(input_.ConsumeIntegralInRange<std::uint32_t>(0, 15));
      case 3: return SPECIAL;
      default: return input_.ConsumeIntegral<std::uint32_t>();
    }
  }

  // Reads through the model, so that taking a snapshot does not itself run the device operations
  // being checked. The value() calls rely on tile being one of TILES.
  [[nodiscard]] TileSnapshot snapshot(std::uint16_t tile) const {
    TileSnapshot seen;
    for (std::uint32_t c = 0; c < 7; ++c) {
      seen.states.at(c) = model_.context_state(tile, c).value();
      seen.program_counters.at(c) = model_.program_counter(tile, c).value();
      for (std::uint32_t m = 0; m < 16; ++m)
        seen.m.at(c).at(m) = model_.m_register(tile, c, m).value();
    }
    seen.run_break = model_.register_value(run_break_offset(tile)).value();
    return seen;
  }

  // Runs one device operation on a tile and context, then checks every tile involved.
  template <class Operation>
  void around(Operation operation) {
    const std::uint16_t tile = any_tile();
    const std::uint32_t context = any_context();
    std::array<TileSnapshot, TILES.size()> before{};
    // All three tiles are captured, not just the chosen one, so a change that leaks into another
    // tile is caught. With an out-of-range tile, no snapshot may show a change beyond a context
    // stopping by itself.
    for (std::size_t t = 0; t < TILES.size(); ++t) before.at(t) = snapshot(TILES.at(t));
    const Allowed allowed = operation(tile, context);
    for (std::size_t t = 0; t < TILES.size(); ++t) {
      const TileSnapshot& was = before.at(t);
      const TileSnapshot now = snapshot(TILES.at(t));
      check(now.run_break == was.run_break);
      check(now.program_counters == was.program_counters);
      for (std::uint32_t c = 0; c < 7; ++c) {
        // State 1 is running and 2 is stopped. With run break word 0x04, only context 2 may go
        // from 1 to 2 without the operation being blamed, and not if never_stop was accepted for
        // it.
        const bool may_stop_by_itself = was.states.at(c) == 1 && (was.run_break & (1U << c)) != 0 &&
                                        !never_stop_.contains({TILES.at(t), c});
        check(now.states.at(c) == was.states.at(c) ||
              (may_stop_by_itself && now.states.at(c) == 2));
        // Only the operation's own tile and context get the benefit of Allowed; elsewhere the old
        // M values must stand.
        const bool own = TILES.at(t) == tile && c == context;
        for (std::uint32_t m = 0; m < 16; ++m) {
          if (own && allowed.any.at(m)) continue;
          // An empty entry means that the operation should have restored the register or never
          // touched it, so the earlier value is expected.
          const std::uint32_t expected =
              own && allowed.m.at(m) ? *allowed.m.at(m) : was.m.at(c).at(m);
          check(now.m.at(c).at(m) == expected);
        }
      }
    }
  }

  // Set-ups and faults.
  void set_state() {
    const std::uint16_t tile = any_tile();
    const std::uint32_t context = any_context();
    // Reaches 4 on purpose, one above the highest valid state, so the refusal is checked as well.
    const std::uint32_t state = input_.ConsumeIntegralInRange<std::uint32_t>(0, 4);
    const auto set = model_.set_context_state(tile, context, state);
    check(set.has_value() == (tile < 5120 && context < 7 && state < 4));
  }
  void set_values() {
    const std::uint16_t tile = any_tile();
    const std::uint32_t context = any_context();
    const std::uint32_t m = input_.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    const auto value = input_.ConsumeIntegral<std::uint32_t>();
    check(model_.set_m_register(tile, context, m, value).has_value() ==
          (tile < 5120 && context < 7 && m < 16));
    // The complement differs from the M value in all 32 bits, so a mix-up of the two registers
    // cannot go unnoticed.
    check(model_.set_program_counter(tile, context, ~value).has_value() ==
          (tile < 5120 && context < 7));
  }
  void set_special() {
    const std::uint16_t tile = any_tile();
    const std::uint32_t context = any_context();
    const std::uint32_t word = input_.ConsumeBool() ? SPECIAL : any_word();
    // The program counter word and the two M register word families have fixed meanings, so the
    // model must refuse to redefine them. The masks clear the M index, which makes all sixteen
    // words of a family match.
    const bool built_in = word == PC_WORD || (word & ~0x00f00000U) == 0x43008070U ||
                          (word & ~0x000f0000U) == 0x41000070U;
    const auto value = input_.ConsumeIntegral<std::uint32_t>();
    const auto set = model_.set_special_register(tile, context, word, value);
    check(set.has_value() == (tile < 5120 && context < 7 && !built_in));
    // Only accepted values are recorded, and a later one for the same tile, context and word
    // replaces the earlier.
    if (set) specials_[{tile, context, word}] = value;
  }
  void set_fault() {
    switch (input_.ConsumeIntegralInRange(0, 7)) {
      case 0: {
        const std::uint16_t tile = any_tile();
        const std::uint32_t context = any_context();
        const auto set = model_.never_stop(tile, context);
        check(set.has_value() == (tile < 5120 && context < 7));
        // Recorded so that around() stops excusing a change from running to stopped for this
        // context.
        if (set) never_stop_.insert({tile, context});
        return;
      }
      case 1: {
        const std::uint16_t tile = any_tile();
        // Not recorded, because no later expectation asks which tiles are busy; the resulting
        // time-out is among the errors that check_known accepts.
        check(model_.stay_busy(tile).has_value() == (tile < 5120));
        return;
      }
      default: {
        const std::uint32_t word = any_word();
        // 0 and 8 lie just outside the valid range of 1 to 7 and must be refused.
        const std::uint32_t status = input_.ConsumeIntegralInRange<std::uint32_t>(0, 8);
        const auto set = model_.fail_instruction(word, status);
        check(set.has_value() == (status >= 1 && status <= 7));
        // Words are never removed from this set, so a failing word counts as failing for the rest
        // of the input.
        if (set) failing_.insert(word);
        return;
      }
    }
  }
  void write_run_break() {
    const std::uint16_t tile = pick<std::uint16_t>({TILES[0], TILES[1], TILES[2]});
    // Register 1 is the run break register, and the mask keeps one bit for each of the seven
    // contexts. It is written between operations, so around() sees the new word as the state to
    // preserve.
    check(device_.write_tile_debug(tile, 1, input_.ConsumeIntegral<std::uint8_t>() & 0x7fU)
              .has_value());
  }

  // Device operations; each gives what it may have changed in its context's M registers.
  Allowed program_counter(std::uint16_t tile, std::uint32_t context) {
    // Falls back to 0 for an invalid tile or context, where value() would throw; the read should
    // then fail and the 0 goes unused.
    const auto pc = tile < 5120 && context < 7 ? model_.program_counter(tile, context).value() : 0;
    const auto result = device_.read_tile_program_counter(tile, context);
    check_known(result);
    if (result) check(*result == pc);
    return after_special();
  }
  Allowed special(std::uint16_t tile, std::uint32_t context) {
    std::uint32_t word = any_word();
    // A word that writes an M register other than M0 would change it for good.
    if ((word & ~0x000f0000U) == 0x41000070U) word = get_word(0);
    const bool quiescent = input_.ConsumeBool();
    // quiescent is random, so an inactive context is tried both where it counts as stopped and
    // where it does not.
    const auto result = device_.read_tile_special_in_context(tile, context, word, quiescent);
    check_known(result);
    if (result) {
      // What the word placed in M0: a registered value, the program counter, or M0 itself.
      if (const auto value = special_value(tile, context, word)) {
        check(*result == *value);
      } else if (word == PC_WORD) {
        check(*result == model_.program_counter(tile, context).value());
      } else {
        // A successful read of any other word must come from one of these two cases, which leave
        // M0 as it was. The result is therefore compared with M0 as it stands after the operation.
        check((word & ~0x00f00000U) == 0x43008070U || word == get_word(0));
        check(*result == model_.m_register(tile, context, 0).value());
      }
    }
    return after_special();
  }
  [[nodiscard]] std::optional<std::uint32_t> special_value(std::uint16_t tile,
                                                           std::uint32_t context,
                                                           std::uint32_t word) const {
    const auto found = specials_.find({tile, context, word});
    if (found == specials_.end()) return std::nullopt;
    return found->second;
  }

  // M0 is written back last; a failing write-back word leaves it as the special left it.
  [[nodiscard]] Allowed after_special() const {
    Allowed allowed;
    // Other failing words do not matter here: M0 is the only register borrowed, so only its own
    // write-back word can leave it changed.
    allowed.any.at(0) = failing_.contains(get_word(0));
    return allowed;
  }
  Allowed m_register(std::uint16_t tile, std::uint32_t context) {
    // 16 is one past the last register and must give an error; in that case the comparison with
    // the model is skipped.
    const std::uint32_t m = input_.ConsumeIntegralInRange<std::uint32_t>(0, 16);
    const auto result = device_.read_tile_m_register_in_context(tile, context, m);
    check_known(result);
    if (result) check(*result == model_.m_register(tile, context, m).value());
    return {};
  }
  Allowed state(std::uint16_t tile, std::uint32_t context) {
    const auto result = device_.tile_context_state(tile, context);
    check_known(result);
    if (result) check(*result == model_.context_state(tile, context).value());
    return {};
  }
  Allowed instruction(std::uint16_t tile, std::uint32_t context) {
    const std::uint32_t word = any_word();
    // Read before the instruction runs, since this is the value that a word loading an M register
    // will pick up.
    const auto data = tile < 5120 ? model_.register_value(data_offset(tile)).value() : 0;
    const auto result = device_.execute_tile_instruction(tile, context, word);
    check_known(result);
    Allowed allowed;
    // A failed instruction must have changed nothing, so the empty Allowed holds all the M
    // registers to their old values.
    if (!result) return allowed;
    if ((word & ~0x000f0000U) == 0x41000070U) {
      // Bits 16 to 19 name the target: 0x41030070 changes M3 and nothing else.
      allowed.m.at((word >> 16) & 0xf) = data;
    } else if (word == PC_WORD) {
      allowed.m.at(0) = model_.program_counter(tile, context).value();
    } else if (const auto value = special_value(tile, context, word)) {
      allowed.m.at(0) = *value;
    } else {
      // What is left may succeed only if it is a word that reads an M register; an unknown word
      // that succeeds traps here.
      check((word & ~0x00f00000U) == 0x43008070U);
    }
    return allowed;
  }

  // The work of the stopping operations: finds its context stopped (or inactive, where that
  // counts), overwrites some M registers through the device, then succeeds, fails or throws.
  struct Work {
    Harness* harness;
    std::uint16_t tile;
    std::uint32_t context;
    bool quiescent;
    std::uint16_t clobber;
    int outcome;
    // Set on entry, so callers can tell a call that was refused before the work from one that
    // failed during or after it.
    bool ran = false;
    // What the work really stored in each M register; an empty entry was not overwritten.
    std::array<std::optional<std::uint32_t>, 16> left{};

    Result<std::uint32_t> operator()() {
      ran = true;
      const std::uint32_t state = harness->model_.context_state(tile, context).value();
      // States 2 and 3 are accepted at any time, the inactive state 0 only when the call allowed
      // it. State 1 would mean that the work runs beside a live context.
      check(state >= 2 || (quiescent && state == 0));
      for (std::uint32_t m = 0; m < 16; ++m) {
        if ((clobber & (1U << m)) == 0) continue;
        // Encodes register and context, so a value that lands in the wrong place is recognisable:
        // M3 of context 2 gets 0xbad00302.
        const std::uint32_t value = 0xbad00000U | (m << 8) | context;
        // Register 7 is at byte 0x1c, the data register, so it must be loaded before the
        // instruction that moves it into M(m).
        check(harness->device_.write_tile_debug(tile, 7, value).has_value());
        const auto done = harness->device_.execute_tile_instruction(tile, context, get_word(m));
        check_known(done);
        if (!done) break;  // a tile that stays busy would time out on each
        // Recorded only after the instruction succeeded, so a failed write leaves the old value as
        // the expectation.
        left.at(m) = value;
      }
      if (outcome == 1) return std::unexpected(vyr::driver::invalid_error("work failed"));
      if (outcome == 2) throw std::runtime_error("work");
      return 42U;
    }
  };

  Work make_work(std::uint16_t tile, std::uint32_t context, bool quiescent) {
    // The initialisers in braces run from left to right, so the input is consumed in a fixed order
    // and a saved input replays the same way. The fields ran and left keep their defaults.
    return Work{this,
                tile,
                context,
                quiescent,
                input_.ConsumeIntegral<std::uint16_t>(),
                input_.ConsumeIntegralInRange(0, 2)};
  }

  template <class Call>
  static void run_checked(Work& work, Call call) {
    try {
      const Result<std::uint32_t> result = call();
      check_known(result);
      // Only work with outcome 0 returns 42, so a success also shows that the work's own result
      // came through unchanged.
      if (result) check(*result == 42U);
      // An operation may not report success without having run the work.
      if (!work.ran) check(!result);
    } catch (const std::runtime_error&) {
      // The exception has to be the work's own. The checks in around() still follow, so restoring
      // is verified on this path too.
      check(work.ran && work.outcome == 2);
    }
  }

  Allowed context_work(std::uint16_t tile, std::uint32_t context) {
    const bool quiescent = input_.ConsumeBool();
    Work work = make_work(tile, context, quiescent);
    // std::ref matters: the harness reads ran and left afterwards, and a copied Work would take
    // those changes with it.
    run_checked(
        work, [&] { return device_.with_tile_context(tile, context, quiescent, std::ref(work)); });
    Allowed allowed;
    // This operation lends out no registers, so what the work overwrote is expected to stay.
    allowed.m = work.left;
    return allowed;
  }

  Allowed scratch(std::uint16_t tile, std::uint32_t context) {
    switch (input_.ConsumeIntegralInRange(0, 4)) {
      case 0: return scratch_of<1>(tile, context);
      case 1: return scratch_of<2>(tile, context);
      case 2: return scratch_of<3>(tile, context);
      case 3: return scratch_of<16>(tile, context);
      // 17 is more than the 16 M registers there are.
      default: return scratch_of<17>(tile, context);
    }
  }

  // M0 to M(N-1) are written back from the highest down; the first failing write-back word ends
  // it, and the registers from there down keep what the work left.
  template <std::size_t N>
  Allowed scratch_of(std::uint16_t tile, std::uint32_t context) {
    const bool quiescent = input_.ConsumeBool();
    Work work = make_work(tile, context, quiescent);
    run_checked(work, [&] {
      return device_.with_tile_scratch<N>(tile, context, quiescent, std::ref(work));
    });
    Allowed allowed;
    // Without the work nothing was overwritten, so all registers must hold their earlier values.
    if (!work.ran) return allowed;
    std::optional<std::uint32_t> first_failing;
    // The bound is capped at 16, as get_word has room for only a 4-bit index. The test m-- > 0
    // visits N-1 down to 0 without wrapping below zero.
    for (std::uint32_t m = static_cast<std::uint32_t>(N < 16 ? N : 16); m-- > 0;) {
      if (failing_.contains(get_word(m))) {
        first_failing = m;
        break;
      }
    }
    for (std::uint32_t m = 0; m < 16; ++m) {
      // With N = 3 and the word for M1 failing, M2 is restored, while M1 and M0 keep what the work
      // left. M3 and above were never saved, so they keep it as well.
      const bool written_back = m < N && (!first_failing || m > *first_failing);
      if (!written_back) allowed.m.at(m) = work.left.at(m);
    }
    return allowed;
  }

  FuzzedDataProvider& input_;
  // Must be declared before device_, which is constructed from it; members are initialised in
  // declaration order.
  Model model_;
  Device device_{model_};
  std::set<std::pair<std::uint16_t, std::uint32_t>> never_stop_;
  std::set<std::uint32_t> failing_;
  std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>, std::uint32_t> specials_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // A new harness for each input, so no fault or register value carries over and a crash can be
  // reproduced from its input alone.
  Harness harness(input);
  // A bounded number of operations: a time-out costs 100 ms of simulated time.
  for (int i = 0; i < 24 && input.remaining_bytes() > 0; ++i) harness.step();
  return 0;
}
