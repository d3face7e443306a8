// The tile debug operations on the simulated device, judged by what the device holds
// afterwards: each read gives the model's value and leaves every context's state, the run break
// register and every M register as they were, on every path, time-outs, failure statuses and
// exceptions included.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <vyr/sim.hpp>

namespace {

using vyr::driver::DriverError;
using vyr::driver::invalid_error;
using vyr::driver::Result;
using vyr::driver::timeout_error;
using vyr::sim::Device;
using vyr::sim::Model;
using namespace std::chrono_literals;

// Tile 7's debug block starts at 0x301c0.
constexpr std::uint16_t TILE = 7;
// The offsets follow 0x30000 plus 0x40 per tile, so tile 7 starts at 0x301c0 and this register is
// four bytes in. Bit c belongs to context c.
constexpr std::uint32_t RUN_BREAK = 0x301c4;
constexpr std::uint32_t INSTRUCTION = 0x301cc;
// Takes one bit per context, as the run break register does: releasing context 4 writes 0x10.
constexpr std::uint32_t RESUME = 0x301d8;
constexpr std::uint32_t DATA = 0x301dc;

// Gives each context and register pair its own word, so a value restored to the wrong place shows.
// Context 1, M0 gives 0xc0de0100.
constexpr std::uint32_t m_value(std::uint32_t context, std::uint32_t m) {
  return 0xc0de0000U | (context << 8) | m;
}
constexpr std::uint32_t pc_value(std::uint32_t context) { return 0x8000U + 0x100U * context; }
constexpr std::uint32_t special_value(std::uint32_t context) { return 0x5a00U + context; }
constexpr std::uint32_t SPECIAL = 0x5a000003;

// Tile 7: context 0 running, 1 stopped, 2 inactive, 3 stopped (3), 4 running and stuck, 5
// stopped with its run-break bit set, 6 inactive with its bit set; run break 0x60; the resume
// register holds 0x80, a bit of no context, so that any write to it shows.
void prepare(Model& model) {
  // Indexed by context: 1 is running, 0 inactive, and both 2 and 3 count as stopped.
  const std::uint32_t states[] = {1, 2, 0, 3, 1, 2, 0};
  for (std::uint32_t c = 0; c < 7; ++c) {
    EXPECT_TRUE(model.set_context_state(TILE, c, states[c]));
    EXPECT_TRUE(model.set_program_counter(TILE, c, pc_value(c)));
    EXPECT_TRUE(model.set_special_register(TILE, c, SPECIAL, special_value(c)));
    for (std::uint32_t m = 0; m < 16; ++m) {
      EXPECT_TRUE(model.set_m_register(TILE, c, m, m_value(c, m)));
    }
  }
  EXPECT_TRUE(model.never_stop(TILE, 4));
  const Device device(model);
  // 0x60 sets bits 5 and 6. A restore that cleared the whole register, or dropped a bit that was
  // set beforehand, would fail the comparison with 0x60.
  EXPECT_TRUE(device.write_config(RUN_BREAK, 0x60));
  EXPECT_TRUE(device.write_config(RESUME, 0x80));
}

class SimTileDebug : public ::testing::Test {
 protected:
  SimTileDebug() { prepare(model); }

  // A fresh tile for the next row of a table.
  void reset() {
    // Assigns into the same object, so the device built over it goes on working. Faults, clobbered
    // registers and the last resume write of the previous row are gone, and the resume register
    // reads 0x80 again.
    model = Model();
    prepare(model);
  }

  // Holds what an operation must leave alone. The instruction, data and resume registers are left
  // out because a successful read of a running context writes to them; tests check those through
  // stored().
  struct Snapshot {
    std::array<std::uint32_t, 7> states{};
    std::array<std::array<std::uint32_t, 16>, 7> m{};
    std::uint32_t run_break = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  [[nodiscard]] Snapshot snapshot() const {
    Snapshot seen;
    for (std::uint32_t c = 0; c < 7; ++c) {
      // 99 stands for a failed lookup here and below. It is no context state and differs from the
      // prepared M values and from the run break value 0x60.
      seen.states.at(c) = model.context_state(TILE, c).value_or(99);
      for (std::uint32_t m = 0; m < 16; ++m) {
        seen.m.at(c).at(m) = model.m_register(TILE, c, m).value_or(99);
      }
    }
    seen.run_break = model.register_value(RUN_BREAK).value_or(99);
    return seen;
  }

  [[nodiscard]] std::uint32_t stored(std::uint32_t offset) const {
    return model.register_value(offset).value_or(0xdeadbeef);
  }

  // Overwrites M registers of a context through the device, as a work might.
  void clobber(std::uint32_t context, std::uint32_t count) const {
    // The word goes into the data register first (index 7, byte offset 0x1c), then the instruction
    // moves it into M register m, whose number sits at bit 16. For m = 3, 0x41030070 puts
    // 0xbad00003 into M3. A failed assertion leaves this helper but not the calling test.
    for (std::uint32_t m = 0; m < count; ++m) {
      ASSERT_TRUE(device.write_tile_debug(TILE, 7, 0xbad00000U | m));
      ASSERT_TRUE(device.execute_tile_instruction(TILE, context, 0x41000070U | (m << 16)));
    }
  }

  // Must be declared before the device, since members are initialised in declaration order and the
  // device is built from the model.
  Model model;
  Device device{model};
};

TEST_F(SimTileDebug, ReadsGiveTheModelsValueAndLeaveTheTileAsFound) {
  struct Row {
    const char* name;
    std::uint32_t context;
    std::optional<std::uint32_t> special;  // none: the program-counter read
    bool inactive_is_quiescent;
    Result<std::uint32_t> expected;
    std::uint32_t expected_resume;  // 0x80: not written
  };
  const DriverError no_stop = timeout_error("stopping tile context");
  const DriverError unknown_word = invalid_error("TDI instruction failed with status 0x1");
  // The resume column shows who asked for the stop. Running context 0 has no run-break bit, so the
  // read sets one and later resumes with 0x1. A context already stopped needs neither. Inactive
  // context 2 times out but still gets its resume, 0x4, whereas context 6 had its bit set
  // beforehand, so nothing is resumed and 0x80 stays.
  const std::vector<Row> rows = {
      {"pc: running", 0, {}, false, 0x8000, 0x1},
      {"pc: stopped", 1, {}, false, 0x8100, 0x80},
      {"pc: stopped 3", 3, {}, false, 0x8300, 0x80},
      {"pc: stopped, bit set", 5, {}, false, 0x8500, 0x80},
      {"pc: inactive", 2, {}, false, std::unexpected(no_stop), 0x4},
      {"pc: inactive, bit set", 6, {}, false, std::unexpected(no_stop), 0x80},
      {"pc: stuck", 4, {}, false, std::unexpected(no_stop), 0x10},
      {"special: running", 0, SPECIAL, false, 0x5a00, 0x1},
      {"special: stopped", 1, SPECIAL, false, 0x5a01, 0x80},
      {"special: inactive as quiescent", 2, SPECIAL, true, 0x5a02, 0x80},
      {"special: inactive", 2, SPECIAL, false, std::unexpected(no_stop), 0x4},
      {"special: the program counter word", 3, 0x41000000, true, 0x8300, 0x80},
      {"special: M0 itself", 1, 0x43008070, false, 0xc0de0100, 0x80},
      {"special: unknown word, stopped", 1, 0x5a000004, false, std::unexpected(unknown_word), 0x80},
      {"special: unknown word, running", 0, 0x5a000004, false, std::unexpected(unknown_word), 0x1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    // Taken after the reset, so it describes this row's fresh tile and not what the previous row
    // left.
    const Snapshot before = snapshot();
    const auto result = row.special
                            ? device.read_tile_special_in_context(TILE, row.context, *row.special,
                                                                  row.inactive_is_quiescent)
                            : device.read_tile_program_counter(TILE, row.context);
    EXPECT_EQ(result, row.expected);
    // The read passes its value through M0, so equality here also proves that M0 was saved and
    // restored, even for the row that asks for M0 itself.
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(stored(RESUME), row.expected_resume);
    if (result) {
      // The write-back of M0 was the last thing done.
      EXPECT_EQ(stored(DATA), m_value(row.context, 0));
      EXPECT_EQ(stored(INSTRUCTION), 0x41000070U);
    }
  }
}

TEST_F(SimTileDebug, WithTileContextRunsTheWorkWithTheContextStopped) {
  // Empty until the work runs, which keeps a work that was never called apart from one that saw a
  // wrong state.
  std::optional<std::uint32_t> state_seen;
  const auto result = device.with_tile_context(TILE, 0, false, [&]() -> Result<int> {
    state_seen = model.context_state(TILE, 0).value_or(99);
    return 5;
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(state_seen, 2U);
  EXPECT_EQ(model.context_state(TILE, 0), 1U);
  // Bit 0, set to stop context 0, is gone again, while bits 5 and 6 of the other contexts survive.
  EXPECT_EQ(stored(RUN_BREAK), 0x60U);
}

// Work that overwrites all sixteen M registers: the scratch ones come back, the others keep what
// the work left, whether the work succeeds or fails.
template <std::size_t N>
void check_scratch(Model& model, const Device& device, std::uint32_t context, bool work_fails,
                   const std::function<void(std::uint32_t, std::uint32_t)>& clobber) {
  SCOPED_TRACE(testing::Message() << "N " << N << ", context " << context
                                  << (work_fails ? ", failing work" : ""));
  // Refilled on each call because the previous one left 0xbad words in the registers from N
  // upwards, and the fixture is not reset in between.
  for (std::uint32_t m = 0; m < 16; ++m) {
    ASSERT_TRUE(model.set_m_register(TILE, context, m, m_value(context, m)));
  }
  // Read rather than fixed, since the callers pass contexts in states 1, 2 and 3 and each must end
  // in the state it began with.
  const std::uint32_t state = model.context_state(TILE, context).value_or(99);
  const DriverError own = invalid_error("work failed");
  const auto result = device.with_tile_scratch<N>(TILE, context, false, [&]() -> Result<int> {
    clobber(context, 16);
    // The work's own error must come out unchanged, after the scratch registers have been written
    // back.
    if (work_fails) return std::unexpected(own);
    return 42;
  });
  EXPECT_EQ(result, work_fails ? Result<int>(std::unexpected(own)) : Result<int>(42));
  for (std::uint32_t m = 0; m < 16; ++m) {
    // With N = 5, M4 must hold its prepared value again and M5 must still hold 0xbad00005. With N
    // = 16 nothing the work wrote remains.
    const std::uint32_t expected = m < N ? m_value(context, m) : 0xbad00000U | m;
    EXPECT_EQ(model.m_register(TILE, context, m), expected) << "M" << m;
  }
  EXPECT_EQ(model.context_state(TILE, context), state);
  EXPECT_EQ(model.register_value(RUN_BREAK), 0x60U);
}

TEST_F(SimTileDebug, WithTileScratchLeavesTheScratchRegistersAsFound) {
  // Wraps the fixture's protected member so that the free function template can call it.
  const auto clobber_m = [this](std::uint32_t context, std::uint32_t count) {
    clobber(context, count);
  };
  // Covers a running context, which has to be stopped and resumed, and both stopped states, which
  // have to be kept as they are.
  for (const std::uint32_t context : {0U, 1U, 3U}) {
    for (const bool work_fails : {false, true}) {
      check_scratch<1>(model, device, context, work_fails, clobber_m);
      check_scratch<2>(model, device, context, work_fails, clobber_m);
      check_scratch<5>(model, device, context, work_fails, clobber_m);
      check_scratch<16>(model, device, context, work_fails, clobber_m);
    }
  }
}

TEST_F(SimTileDebug, WithTileScratchOfSeventeenFailsAtTheSaveOfM16AndWritesNothingBack) {
  const Snapshot before = snapshot();
  bool ran = false;
  const auto result = device.with_tile_scratch<17>(TILE, 0, false, [&]() -> Result<int> {
    ran = true;
    return 0;
  });
  EXPECT_EQ(result, std::unexpected(invalid_error("M register index out of range")));
  EXPECT_FALSE(ran);
  EXPECT_EQ(snapshot(), before);
  // The resume write shows that the context had been stopped before the index of M16 was refused,
  // and that the failure path still released it.
  EXPECT_EQ(stored(RESUME), 0x1U);
}

TEST_F(SimTileDebug, FaultsGiveTheirErrorAndTheContextIsStillPutBack) {
  struct Row {
    const char* name;
    std::function<void(Model&)> fault;
    std::uint32_t context;
    DriverError expected;
    std::optional<std::uint32_t> m0_after;  // none: M0 as it was
    std::chrono::nanoseconds at_least;      // simulated time the read takes
  };
  // A read stops the context, saves M0, runs the special into M0, fetches it and writes M0 back.
  // The rows break these steps one at a time, and the 100ms rows are the ones that wait for
  // something that never comes.
  const std::vector<Row> rows = {
      {"stop never comes", [](Model&) {}, 4, timeout_error("stopping tile context"), {}, 100ms},
      {"busy at the save, stopped",
       [](Model& m) { ASSERT_TRUE(m.stay_busy(TILE)); },
       1,
       timeout_error("TDI instruction"),
       {},
       100ms},
      {"busy at the save, running",
       [](Model& m) { ASSERT_TRUE(m.stay_busy(TILE)); },
       0,
       timeout_error("TDI instruction"),
       {},
       100ms},
      {"the save fails",
       [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x43008070, 5)); },
       0,
       invalid_error("TDI instruction failed with status 0x5"),
       {},
       0ns},
      {"the special fails",
       [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x41000000, 3)); },
       0,
       invalid_error("TDI instruction failed with status 0x3"),
       {},
       0ns},
      {"the special fails, stopped",
       [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x41000000, 7)); },
       1,
       invalid_error("TDI instruction failed with status 0x7"),
       {},
       0ns},
      // The special's error wins over the write-back's.
      {"the special and the write-back fail",
       [](Model& m) {
         ASSERT_TRUE(m.fail_instruction(0x41000000, 3));
         // M0 is still expected unchanged although its write-back fails: the special failed first,
         // so it never overwrote M0.
         ASSERT_TRUE(m.fail_instruction(0x41000070, 2));
       },
       0,
       invalid_error("TDI instruction failed with status 0x3"),
       {},
       0ns},
      // M0 keeps what the special put there; the context is still let run again.
      {"the write-back fails", [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x41000070, 2)); }, 0,
       invalid_error("TDI instruction failed with status 0x2"), 0x8000, 0ns},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    row.fault(model);
    // Taken after the fault is set, then adjusted for the one row where M0 cannot be restored:
    // there it keeps 0x8000, the program counter of context 0.
    Snapshot expected = snapshot();
    if (row.m0_after) expected.m.at(row.context).at(0) = *row.m0_after;
    // The model's own clock is used, so the bound concerns simulated time and not how long the
    // test runs.
    const auto start = model.now();
    EXPECT_EQ(device.read_tile_program_counter(TILE, row.context), std::unexpected(row.expected));
    EXPECT_GE(model.now() - start, row.at_least);
    EXPECT_EQ(snapshot(), expected);
  }
}

TEST_F(SimTileDebug, AThrowingWorkStillPutsTheContextAndTheScratchRegistersBack) {
  const Snapshot before = snapshot();
  EXPECT_THROW(static_cast<void>(device.with_tile_scratch<3>(TILE, 0, false,
                                                             [&]() -> Result<int> {
                                                               // Overwrites exactly the three scratch registers, M0
                                                               // to M2, so a full restore makes the whole snapshot
                                                               // equal again. The lambda needs its written return
                                                               // type because the body has no return statement to
                                                               // deduce one from.
                                                               clobber(0, 3);
                                                               throw std::runtime_error("work");
                                                             })),
               std::runtime_error);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(stored(RESUME), 0x1U);

  EXPECT_THROW(static_cast<void>(device.with_tile_context(
                   TILE, 0, false, []() -> Result<int> { throw std::runtime_error("work"); })),
               std::runtime_error);
  // No reset is needed before this second case, as the first was just shown to leave the tile as
  // found. The resume register already holds 0x1 from that case, so checking it again would prove
  // nothing.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SimTileDebug, RefusesWhatTheDeviceRefuses) {
  const Snapshot before = snapshot();
  const DriverError context = invalid_error("tile context out of range");
  // The model has contexts 0 to 6, so 7 is the first one refused.
  EXPECT_EQ(device.read_tile_program_counter(TILE, 7), std::unexpected(context));
  EXPECT_EQ(device.tile_context_state(TILE, 0xffffffff), std::unexpected(context));
  // 0x30000 + 5120 * 0x40 = 0x80000, the first offset past the accepted range.
  EXPECT_EQ(device.read_tile_program_counter(5120, 0),
            std::unexpected(invalid_error("configuration offset 0x80000")));
  EXPECT_EQ(device.execute_tile_instruction(5120, 0, 0x41000000),
            std::unexpected(invalid_error("configuration offset 0x80024")));
  // Both the tile and the M index are bad here; the index error shows that the index is checked
  // before any register is reached.
  EXPECT_EQ(device.read_tile_m_register_in_context(5120, 0, 16),
            std::unexpected(invalid_error("M register index out of range")));
  // 0x30000 + 65535 * 0x40 = 0x42ffc0: the largest 16-bit tile number must not wrap round to a
  // valid offset.
  EXPECT_EQ(device.read_tile_debug(65535, 0),
            std::unexpected(invalid_error("configuration offset 0x42ffc0")));
  // Lies below 0x80000 but is not a multiple of four, and a word there would run past the end.
  // 0x7fffc, checked next, is the last word accepted.
  EXPECT_EQ(device.write_config(0x7fffd, 1),
            std::unexpected(invalid_error("configuration offset 0x7fffd")));
  EXPECT_EQ(device.check_offset(0x7fffc), Result<void>());
  EXPECT_EQ(snapshot(), before);
  // Still the prepared value, so none of the refused calls got as far as resuming a context on
  // this tile.
  EXPECT_EQ(stored(RESUME), 0x80U);
}

}  // namespace
