// The model's own register rules, seen through single register accesses: stored words, the
// context state, run break and resume registers, instruction issue and status, simulated time,
// the trace, and the refusals of every set-up and inspection call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <vyr/sim.hpp>

namespace {

using vyr::driver::DriverError;
using vyr::driver::invalid_error;
using vyr::driver::Result;
using vyr::sim::Access;
using vyr::sim::Device;
using vyr::sim::Model;
using namespace std::chrono_literals;

// Tile 2's debug block starts at 0x30080.
constexpr std::uint16_t TILE = 2;
// Each offset is the block start plus four times the register index: the status register, index 8,
// is at 0x30080 + 0x20 = 0x300a0.
constexpr std::uint32_t STATE = 0x30080;
constexpr std::uint32_t RUN_BREAK = 0x30084;
constexpr std::uint32_t INSTRUCTION = 0x3008c;
constexpr std::uint32_t CONTEXT = 0x30090;
constexpr std::uint32_t RESUME = 0x30098;
constexpr std::uint32_t DATA = 0x3009c;
constexpr std::uint32_t STATUS = 0x300a0;
constexpr std::uint32_t CONTROL = 0x300a4;

// A refused read is reported, and the filler word lets the test carry on without using an empty
// result. Each accepted read also moves the model's clock by the access cost.
std::uint32_t read(const Device& device, std::uint32_t offset) {
  auto value = device.read_config(offset);
  EXPECT_TRUE(value) << "read of 0x" << std::hex << offset;
  return value.value_or(0xdeadbeef);
}

void write(const Device& device, std::uint32_t offset, std::uint32_t value) {
  EXPECT_TRUE(device.write_config(offset, value)) << "write of 0x" << std::hex << offset;
}

// Lets `us` microseconds of simulated time pass at the default access cost, by reading a
// register outside the tile debug blocks.
void pass(const Device& device, int us) {
  // One read is 1 us only at the default cost, so this helper must not be used after
  // set_access_cost.
  for (int i = 0; i < us; ++i) static_cast<void>(read(device, 0x100));
}

// Issues a word in a context the way the library does: control 6, the context, the word.
void issue(const Device& device, std::uint32_t context, std::uint32_t word) {
  // The order matters: writing the instruction register runs the word at once, with the control
  // and context that are stored by then.
  write(device, CONTROL, 6);
  write(device, CONTEXT, context);
  write(device, INSTRUCTION, word);
}

TEST(ModelRegisters, HoldWhatWasLastWritten) {
  struct Row {
    std::uint32_t offset;
    std::uint32_t value;
  };
  // Below the tile debug blocks, then tile 2's registers that keep their word (3 issues a word
  // and keeps it too), then the last word of the window (tile 5119, register 15).
  const std::vector<Row> rows = {
      {0x0, 0x11111111}, {0x4, 0x22},           {0x2fffc, 0x33}, {0x30084, 0x40},
      {0x30088, 0x44},   {0x3008c, 0x1},        {0x30090, 0x5},  {0x30094, 0x55},
      {0x30098, 0x40},   {0x3009c, 0x12345678}, {0x300a4, 0x6},  {0x300a8, 0xa},
      {0x300bc, 0xf},    {0x7fffc, 0xfffffffc},
  };
  // A fresh model for each row makes sure that the zero read first is the untouched value and not
  // left over from another row.
  for (const Row& row : rows) {
    Model model;
    const Device device(model);
    EXPECT_EQ(read(device, row.offset), 0U) << std::hex << row.offset;
    write(device, row.offset, row.value);
    EXPECT_EQ(read(device, row.offset), row.value) << std::hex << row.offset;
    // Inspection takes its own path past the clock and the trace, so it is compared with the
    // driver's read.
    EXPECT_EQ(model.register_value(row.offset), row.value) << std::hex << row.offset;
  }
}

TEST(ModelRegisters, IgnoreWritesToTheContextStateAndDebugStatusRegisters) {
  Model model;
  const Device device(model);
  // State 2 in context 1 packs to 2 << 2 = 0x8, a word that both an accepted write of all ones and
  // a cleared register would change.
  ASSERT_TRUE(model.set_context_state(TILE, 1, 2));
  write(device, STATE, 0xffffffff);
  write(device, STATUS, 0xffffffff);
  EXPECT_EQ(read(device, STATE), 0x8U);
  // No instruction has been issued, so the status is still 0.
  EXPECT_EQ(read(device, STATUS), 0U);
}

TEST(ModelContextState, PacksSevenTwoBitStates) {
  Model model;
  const Device device(model);
  // Shifted by two bits per context, these add up to 0xc + 0x20 + 0x100 + 0x800 + 0x3000 = 0x392c.
  // All four states occur, and the order is not symmetric, so a reversed packing would show.
  const std::uint32_t states[] = {0, 3, 2, 0, 1, 2, 3};
  for (std::uint32_t c = 0; c < 7; ++c) ASSERT_TRUE(model.set_context_state(TILE, c, states[c]));
  EXPECT_EQ(read(device, STATE), 0x392cU);
  EXPECT_EQ(model.register_value(STATE), 0x392cU);
  for (std::uint32_t c = 0; c < 7; ++c) {
    EXPECT_EQ(model.context_state(TILE, c), states[c]);
    // The driver unpacks the same word by itself, which checks its shift against the model's.
    EXPECT_EQ(device.tile_context_state(TILE, c), states[c]);
  }
}

// Context 1 of tile 2, a stop latency of 5 us and the default 1 us per access: the bit is written
// at time t, the state is looked at t + `look_after_us`.
TEST(ModelRunBreak, StopsARunningContextOnceTheBitHasBeenSetForTheStopLatency) {
  struct Row {
    const char* name;
    std::uint32_t initial_state;
    bool stuck;                         // never_stop
    std::uint32_t run_break_before;     // word in the run break register before the request
    std::optional<int> clear_after_us;  // the bit cleared again this long after it was set
    int look_after_us;
    std::uint32_t expected_state;
  };
  // Clearing at 4 us is before the 5 us latency and cancels the stop. Clearing at 6 us comes after
  // it, so the context has stopped and stays so. In the last row, 0x41 sets the bits of contexts 0
  // and 6, which are inactive and do not move.
  const std::vector<Row> rows = {
      {"before the latency", 1, false, 0x0, {}, 4, 1},
      {"at the latency", 1, false, 0x0, {}, 5, 2},
      {"long after", 1, false, 0x0, {}, 1000, 2},
      {"cleared in time", 1, false, 0x0, 4, 1000, 1},
      {"cleared too late", 1, false, 0x0, 6, 1000, 2},
      {"inactive stays inactive", 0, false, 0x0, {}, 1000, 0},
      {"stopped 3 stays 3", 3, false, 0x0, {}, 1000, 3},
      {"never stops", 1, true, 0x0, {}, 1000, 1},
      {"other bits alone", 1, false, 0x41, {}, 1000, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Model model;
    const Device device(model);
    // Has to be in force before the bit is written, since the model copies the latency at that
    // moment.
    ASSERT_TRUE(model.set_stop_latency(5us));
    ASSERT_TRUE(model.set_context_state(TILE, 1, row.initial_state));
    if (row.stuck) {
      ASSERT_TRUE(model.never_stop(TILE, 1));
    }
    // This write costs time of its own, so the start time is taken after it.
    write(device, RUN_BREAK, row.run_break_before);
    // Taken before the write because a write acts at the time before its own cost; this is exactly
    // when the latency starts to count.
    const auto set_at = model.now();
    write(device, RUN_BREAK, row.run_break_before | 0x2);
    if (row.clear_after_us) {
      // The write that set the bit has already used 1 us. For a clear at 4 us, three reads bring
      // the clock to 4 us, and the clearing write acts there.
      pass(device, *row.clear_after_us - 1);
      write(device, RUN_BREAK, row.run_break_before);
    }
    // Passes whatever is left until the look. With a look at 5 us and no clear, the clock stands
    // at 1 us, so four reads follow; after a clear at 4 us it stands at 5 us, and a look at 1000
    // us needs 995.
    pass(device, static_cast<int>(
                     (set_at + std::chrono::microseconds(row.look_after_us) - model.now()) / 1us));
    // Guards the arithmetic above: one microsecond off would make the rows at 4 and 5 us test the
    // wrong side of the latency.
    ASSERT_EQ(model.now() - set_at, std::chrono::microseconds(row.look_after_us));
    EXPECT_EQ(model.context_state(TILE, 1), row.expected_state);
    // Context 1 has bits 2 and 3 of the word. The read sees the state before its own cost, so it
    // agrees with the inspection just made.
    EXPECT_EQ((read(device, STATE) >> 2) & 3, row.expected_state);
    EXPECT_EQ(model.context_state(TILE, 0), 0U);  // the others do not move
  }
}

TEST(ModelRunBreak, RewritingASetBitDoesNotRestartTheStop) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.set_stop_latency(5us));
  ASSERT_TRUE(model.set_context_state(TILE, 1, 1));
  write(device, RUN_BREAK, 0x2);
  pass(device, 3);
  write(device, RUN_BREAK, 0x2);
  // The first write, three reads and the second write take 1 + 3 + 1 = 5 us. Had the second write
  // restarted the latency, only 1 us would have counted and the state would still be 1.
  EXPECT_EQ(model.context_state(TILE, 1), 2U);  // 5 us after the first write
}

TEST(ModelRunBreak, CountsTheLatencyFromWhenTheContextStartsToRun) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.set_stop_latency(5us));
  // Context 1 is inactive here, so the bit is stored but no stop begins.
  write(device, RUN_BREAK, 0x2);
  // Twice the latency passes, so a stop counted from the register write would be due as soon as
  // the context runs.
  pass(device, 10);
  ASSERT_TRUE(model.set_context_state(TILE, 1, 1));
  // 4 us after the context began to run it is still running; one more microsecond reaches the
  // latency.
  pass(device, 4);
  EXPECT_EQ(model.context_state(TILE, 1), 1U);
  pass(device, 1);
  EXPECT_EQ(model.context_state(TILE, 1), 2U);
}

TEST(ModelRunBreak, ALatencySetLaterLeavesARequestedStopAlone) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.set_stop_latency(5us));
  ASSERT_TRUE(model.set_context_state(TILE, 1, 1));
  write(device, RUN_BREAK, 0x2);
  // With the write's own 1 us the stop is 6 us old and due, but no later write to the tile has
  // settled it yet.
  pass(device, 5);
  // If the model compared against the current latency instead of the one copied with the request,
  // the context would appear to run again.
  ASSERT_TRUE(model.set_stop_latency(1h));
  EXPECT_EQ(model.context_state(TILE, 1), 2U);
}

TEST(ModelResume, LetsAStoppedContextWithItsBitClearRunAgain) {
  struct Row {
    const char* name;
    std::uint32_t state;
    std::uint32_t run_break;
    std::uint32_t resume;
    std::uint32_t expected_state;
  };
  // Context 6 throughout: its bit is 0x40.
  const std::vector<Row> rows = {
      {"stopped 2", 2, 0x0, 0x40, 1},
      {"stopped 3", 3, 0x0, 0x40, 1},
      {"other run-break bits set", 2, 0x3f, 0x40, 1},
      {"several resume bits", 2, 0x0, 0x7f, 1},
      {"its run-break bit still set", 2, 0x40, 0x40, 2},
      {"another context's bit", 2, 0x0, 0x20, 2},
      {"bits above the contexts", 2, 0x0, 0xffffff80, 2},
      {"inactive", 0, 0x0, 0x40, 0},
      {"running", 1, 0x0, 0x40, 1},
  };
  // The run break word is written after the state is set. No row has both a running context and
  // its bit set, so no stop begins and the resume word alone decides the result.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Model model;
    const Device device(model);
    ASSERT_TRUE(model.set_context_state(TILE, 6, row.state));
    write(device, RUN_BREAK, row.run_break);
    write(device, RESUME, row.resume);
    EXPECT_EQ(model.context_state(TILE, 6), row.expected_state);
    // The register keeps the whole word, including bits that resumed nothing or belong to no
    // context.
    EXPECT_EQ(read(device, RESUME), row.resume);
  }
}

// A word issued in context 3 of tile 2, whose M registers hold 0x300 + m, program counter
// 0x4000, the debug data register 0xd0d0, and special register 0x5a000001 = 0x5a5a.
TEST(ModelInstruction, RunsTheWordInTheContextThatTheDebugContextRegisterNames) {
  struct Row {
    const char* name;
    // Applied after the ordinary set-up and before the register writes, because the busy flag and
    // the failing words are looked at when the word is issued.
    std::function<void(Model&)> fault;
    std::uint32_t control;
    std::uint32_t context;
    std::uint32_t word;
    std::uint32_t expected_status;
    std::uint32_t expected_data;
    std::uint32_t expected_m0;
    std::uint32_t expected_m5;
  };
  const auto none = [](Model&) {};
  // A failing row expects data 0xd0d0, M0 0x300 and M5 0x305, the starting values, since a failed
  // word changes nothing. The last rows settle which fault wins: a stuck tile before a bad
  // control, and a bad control before a word made to fail.
  const std::vector<Row> rows = {
      {"put_debug_data_m(0)", none, 6, 3, 0x43008070, 0x0, 0x300, 0x300, 0x305},
      {"put_debug_data_m(5)", none, 6, 3, 0x43508070, 0x0, 0x305, 0x300, 0x305},
      {"put_debug_data_m(15)", none, 6, 3, 0x43f08070, 0x0, 0x30f, 0x300, 0x305},
      {"get_debug_data_m(0)", none, 6, 3, 0x41000070, 0x0, 0xd0d0, 0xd0d0, 0x305},
      {"get_debug_data_m(5)", none, 6, 3, 0x41050070, 0x0, 0xd0d0, 0x300, 0xd0d0},
      {"program counter to M0", none, 6, 3, 0x41000000, 0x0, 0xd0d0, 0x4000, 0x305},
      {"special register to M0", none, 6, 3, 0x5a000001, 0x0, 0xd0d0, 0x5a5a, 0x305},
      {"unknown word", none, 6, 3, 0x5a000002, 0x1, 0xd0d0, 0x300, 0x305},
      {"another context's special", none, 6, 4, 0x5a000001, 0x1, 0xd0d0, 0x300, 0x305},
      {"control not 6", none, 5, 3, 0x43008070, 0x1, 0xd0d0, 0x300, 0x305},
      {"context 7", none, 6, 7, 0x43008070, 0x1, 0xd0d0, 0x300, 0x305},
      {"a word made to fail", [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x41000000, 5)); }, 6,
       3, 0x41000000, 0x5, 0xd0d0, 0x300, 0x305},
      {"a special made to fail", [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x5a000001, 7)); },
       6, 3, 0x5a000001, 0x7, 0xd0d0, 0x300, 0x305},
      {"control before the failing word",
       [](Model& m) { ASSERT_TRUE(m.fail_instruction(0x43008070, 5)); }, 0, 3, 0x43008070, 0x1,
       0xd0d0, 0x300, 0x305},
      {"a tile that stays busy", [](Model& m) { ASSERT_TRUE(m.stay_busy(TILE)); }, 6, 3, 0x43008070,
       0x8, 0xd0d0, 0x300, 0x305},
      {"busy before a bad control", [](Model& m) { ASSERT_TRUE(m.stay_busy(TILE)); }, 5, 9,
       0x12345678, 0x8, 0xd0d0, 0x300, 0x305},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Model model;
    const Device device(model);
    // A different value in each M register shows which one a word picked: 0x305 can only have come
    // from M5.
    for (std::uint32_t m = 0; m < 16; ++m) ASSERT_TRUE(model.set_m_register(TILE, 3, m, 0x300 + m));
    ASSERT_TRUE(model.set_program_counter(TILE, 3, 0x4000));
    ASSERT_TRUE(model.set_special_register(TILE, 3, 0x5a000001, 0x5a5a));
    // Without a latency the single status read below gets the result; otherwise it could read
    // busy.
    ASSERT_TRUE(model.set_instruction_latency(0ns));
    row.fault(model);
    // Written before the word is issued, because a get_debug_data_m word takes its value from this
    // register as it runs.
    write(device, DATA, 0xd0d0);
    write(device, CONTROL, row.control);
    write(device, CONTEXT, row.context);
    write(device, INSTRUCTION, row.word);
    EXPECT_EQ(read(device, STATUS), row.expected_status);
    EXPECT_EQ(read(device, DATA), row.expected_data);
    // Context 3 is inspected in each row, also in those that issue in another context, to show
    // that it was left alone.
    EXPECT_EQ(model.m_register(TILE, 3, 0), row.expected_m0);
    EXPECT_EQ(model.m_register(TILE, 3, 5), row.expected_m5);
    // The instruction register keeps the word whether or not it ran.
    EXPECT_EQ(read(device, INSTRUCTION), row.word);
  }
}

TEST(ModelInstruction, RunsInEveryRunState) {
  // The model does not look at the run state when it runs a word, so even an inactive or a running
  // context gives up its M register.
  for (const std::uint32_t state : {0U, 1U, 2U, 3U}) {
    Model model;
    const Device device(model);
    ASSERT_TRUE(model.set_context_state(TILE, 0, state));
    ASSERT_TRUE(model.set_m_register(TILE, 0, 2, 0x222));
    EXPECT_EQ(device.read_tile_m_register_in_context(TILE, 0, 2), 0x222U) << state;
  }
}

// Issued at time t, the status is read at t + 1 us, t + 2 us, ... at the default access cost.
TEST(ModelInstruction, StatusReadsBusyForTheInstructionLatency) {
  struct Row {
    std::chrono::nanoseconds latency;
    int busy_reads;
  };
  // The reads fall at 1, 2, 3 us and so on after the issue, and one is busy while less than the
  // latency has passed. For 1001 ns only the read at 1 us is busy; for 5 us the reads at 1 to 4 us
  // are, which makes four; at a latency of exactly 1 us none is.
  const std::vector<Row> rows = {{0ns, 0}, {1us, 0}, {1001ns, 1}, {2us, 1}, {5us, 4}};
  for (const Row& row : rows) {
    Model model;
    const Device device(model);
    ASSERT_TRUE(model.set_instruction_latency(row.latency));
    EXPECT_EQ(read(device, STATUS), 0U);  // nothing issued yet
    // The word is the last of the three writes, so the first status read starts exactly 1 us after
    // the issue.
    issue(device, 0, 0x12345678);         // fails: not a word the context knows
    for (int i = 0; i < row.busy_reads; ++i) EXPECT_EQ(read(device, STATUS), 0x8U);
    EXPECT_EQ(read(device, STATUS), 0x1U) << row.latency.count();
    // Reading does not clear the status; it stays until another word is issued.
    EXPECT_EQ(read(device, STATUS), 0x1U);
  }
}

TEST(ModelInstruction, ATileThatStaysBusyNeverFinishes) {
  Model model;
  const Device device(model);
  // Must precede the issue, since the model copies the flag when the word is written.
  ASSERT_TRUE(model.stay_busy(TILE));
  ASSERT_TRUE(model.set_m_register(TILE, 0, 0, 0x77));
  issue(device, 0, 0x43008070);
  // A full second of simulated time, far beyond the instruction latency.
  pass(device, 1'000'000);
  EXPECT_EQ(read(device, STATUS), 0x8U);
  // The word would have copied 0x77 from M0. The zero shows that a stuck tile does not run it at
  // all, and does not merely hide the result.
  EXPECT_EQ(read(device, DATA), 0U);
  // Other tiles are not affected.
  ASSERT_TRUE(model.set_m_register(TILE + 1, 0, 0, 0x77));
  EXPECT_EQ(device.read_tile_m_register_in_context(TILE + 1, 0, 0), 0x77U);
}

TEST(ModelTime, EachRegisterAccessTakesTheAccessCost) {
  Model model;
  const Device device(model);
  EXPECT_EQ(model.now(), 0ns);
  static_cast<void>(read(device, 0x0));
  EXPECT_EQ(model.now(), 1us);
  write(device, 0x0, 1);
  EXPECT_EQ(model.now(), 2us);
  // Tile registers take a different path through the model from the plain words above, and have to
  // cost the same single step.
  write(device, RUN_BREAK, 1);
  EXPECT_EQ(model.now(), 3us);
  ASSERT_TRUE(model.set_access_cost(250ns));
  static_cast<void>(read(device, STATE));
  // The new cost applies from the next access on: 3 us so far plus 250 ns.
  EXPECT_EQ(model.now(), 3250ns);
  // An instruction: three writes and, at the default latency of 2 us, two status reads.
  ASSERT_TRUE(model.set_access_cost(1us));
  const auto before = model.now();
  // The word is issued at 2 us, when the third write begins. The status reads begin at 3 and 4 us,
  // so the first finds 1 us passed and is busy, and the second finds 2 us passed and ends the wait
  // at 5 us.
  ASSERT_TRUE(device.execute_tile_instruction(TILE, 0, 0x43008070));
  EXPECT_EQ(model.now() - before, 5us);
}

TEST(ModelTime, SetUpInspectionAndRefusedAccessesTakeNoTime) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.set_context_state(TILE, 0, 1));
  ASSERT_TRUE(model.set_m_register(TILE, 0, 0, 1));
  static_cast<void>(model.register_value(STATE));
  static_cast<void>(model.context_state(TILE, 0));
  // 0x80000 is the first offset past the window, and 0x2 below is not a multiple of four. The two
  // program counter reads name a tile and a context just past the last. The driver turns each one
  // down before an access reaches the model.
  EXPECT_FALSE(device.read_config(0x80000));
  EXPECT_FALSE(device.write_config(0x2, 1));
  EXPECT_FALSE(device.read_tile_program_counter(5120, 0));
  EXPECT_FALSE(device.read_tile_program_counter(0, 7));
  EXPECT_EQ(model.now(), 0ns);
}

// A wait that never ends gives up 100 ms later on the simulated clock, about 100,000 accesses.
TEST(ModelTime, ATimeOutIsAHundredMillisecondsOfSimulatedTime) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.stay_busy(TILE));
  // Taken after set-up, though set-up costs nothing, so that the difference covers the driver's
  // call alone.
  const auto before = model.now();
  const auto result = device.execute_tile_instruction(TILE, 0, 0x43008070);
  EXPECT_EQ(result, std::unexpected(vyr::driver::timeout_error("TDI instruction")));
  // The three writes, then status reads until the clock, moved on by the last of them, reaches
  // the deadline.
  EXPECT_EQ(model.now() - before, 3us + 100ms);
}

TEST(ModelTime, AClockAtItsEndFindsEveryDeadlinePassed) {
  Model model;
  const Device device(model);
  // The largest cost brings the clock from 0 to its end in one access. A second access would
  // overflow a plain sum, so the clock has to stay where it is.
  ASSERT_TRUE(model.set_access_cost(std::chrono::nanoseconds::max()));
  // The context must be running, so that reading its program counter below has to wait for a stop.
  ASSERT_TRUE(model.set_context_state(TILE, 0, 1));
  static_cast<void>(read(device, 0));
  EXPECT_EQ(model.now(), std::chrono::nanoseconds::max());
  static_cast<void>(read(device, 0));
  EXPECT_EQ(model.now(), std::chrono::nanoseconds::max());
  ASSERT_TRUE(model.never_stop(TILE, 0));
  // The stop never comes and the clock no longer moves, so the wait can end only if its deadline
  // counts as passed there; otherwise this call would hang.
  EXPECT_EQ(device.read_tile_program_counter(TILE, 0),
            std::unexpected(vyr::driver::timeout_error("stopping tile context")));
}

TEST(ModelTrace, RecordsEachAccessWhileSwitchedOn) {
  Model model;
  const Device device(model);
  // The same register is written again below with another value, so an access recorded too early
  // would be noticed.
  write(device, 0x100, 7);
  EXPECT_TRUE(model.trace().empty());  // off at first

  model.set_tracing(true);
  write(device, 0x100, 8);
  static_cast<void>(read(device, 0x100));
  // At the default latency of 2 us this makes three writes and two status reads, the first busy
  // and the second 0. The busy read belongs in the trace like the others.
  ASSERT_TRUE(device.execute_tile_instruction(TILE, 3, 0x43008070));
  const std::vector<Access> expected = {
      {0x100, true, 8},
      {0x100, false, 8},
      {CONTROL, true, 6},
      {CONTEXT, true, 3},
      {INSTRUCTION, true, 0x43008070},
      {STATUS, false, 0x8},
      {STATUS, false, 0x0},
  };
  EXPECT_EQ(std::vector<Access>(model.trace().begin(), model.trace().end()), expected);

  model.clear_trace();
  EXPECT_TRUE(model.trace().empty());
  // The last word of the window belongs to a tile that has not been touched, so it is recorded
  // with value 0.
  static_cast<void>(read(device, 0x7fffc));
  const std::vector<Access> last = {{0x7fffc, false, 0}};
  EXPECT_EQ(std::vector<Access>(model.trace().begin(), model.trace().end()), last);

  model.set_tracing(false);
  write(device, 0x100, 9);
  // Switching tracing off stops the recording but keeps what is there: the read above remains and
  // the last write is not added.
  EXPECT_EQ(model.trace().size(), 1U);
}

// The observable model: time, the trace, every context's state, program counter and M
// registers of the tiles touched below, some stored words, and what one instruction does.
struct Observation {
  // Holds the clock at first; observe then turns it into the time that its own accesses took.
  std::chrono::nanoseconds now;
  std::vector<Access> trace;
  std::vector<std::uint32_t> values;
  friend bool operator==(const Observation&, const Observation&) = default;
};

Observation observe(Model& model) {
  // The trace so far is copied before observe clears it for its own accesses.
  Observation seen{model.now(), {model.trace().begin(), model.trace().end()}, {}};
  // The first and the last tile: these are the ones that prepared_model sets up.
  for (const std::uint16_t tile : {0, 5119}) {
    for (std::uint32_t c = 0; c < 7; ++c) {
      // A refused inspection adds a filler value instead of ending the observation, so two models
      // still give lists of the same length.
      seen.values.push_back(model.context_state(tile, c).value_or(99));
      seen.values.push_back(model.program_counter(tile, c).value_or(99));
      for (std::uint32_t m = 0; m < 16; ++m) {
        seen.values.push_back(model.m_register(tile, c, m).value_or(99));
      }
    }
  }
  for (const std::uint32_t offset : {0x0U, 0x30000U, 0x30004U, 0x30020U, 0x7fffcU}) {
    seen.values.push_back(model.register_value(offset).value_or(99));
  }
  // Behaviour: a running context stopped, an instruction, a special word, a resume.
  const Device device(model);
  // Comes after the stored values have been collected, because the driver calls below change
  // registers and run state. An observed model is therefore used up and cannot be compared again.
  model.set_tracing(true);
  // Drops what was recorded before, which is already in the copy above, so that it is not appended
  // twice.
  model.clear_trace();
  // Context 0 of tile 0 is running in a prepared model, so this read depends on the run break, the
  // latencies and the instruction words together. A set-up call that changed any of them while
  // being refused would alter the value, the trace or the time.
  seen.values.push_back(device.read_tile_program_counter(0, 0).value_or(99));
  // The prepared model does not know this word, so the result is the filler 98. Each of the
  // special reads has its own filler, which tells the failures apart.
  seen.values.push_back(device.read_tile_special_in_context(0, 1, 0x5a000001, true).value_or(98));
  seen.values.push_back(device.read_tile_special_in_context(0, 1, 0x43008070, true).value_or(97));
  seen.values.push_back(model.context_state(0, 0).value_or(99));
  seen.trace.insert(seen.trace.end(), model.trace().begin(), model.trace().end());
  seen.now = model.now() - seen.now;
  return seen;
}

// Values other than zero give a refused call something to damage: a call that reset a context to
// its defaults would otherwise go unnoticed.
Model prepared_model() {
  Model model;
  EXPECT_TRUE(model.set_context_state(0, 0, 1));
  EXPECT_TRUE(model.set_program_counter(0, 0, 0x1000));
  EXPECT_TRUE(model.set_m_register(0, 0, 0, 0xaa));
  EXPECT_TRUE(model.set_context_state(5119, 6, 2));
  return model;
}

TEST(ModelSetUp, RefusesWhatDoesNotExistAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<Result<void>(Model&)> call;
    DriverError expected;
  };
  // Drops the value of an inspection call, so that the set-up and inspection calls fit in one
  // table and are compared by their errors.
  const auto to_void = [](const Result<std::uint32_t>& r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const DriverError tile = invalid_error("tile out of range");
  const DriverError context = invalid_error("tile context out of range");
  const DriverError m_index = invalid_error("M register index out of range");
  const DriverError state = invalid_error("tile context state out of range");
  const DriverError status = invalid_error("TDI failure status out of range");
  const DriverError latency = invalid_error("negative latency");
  const DriverError cost = invalid_error("access cost not positive");
  const DriverError built_in = invalid_error("built-in TDI instruction");
  // Rows with two or more bad arguments fix the order of the checks: tile, then context, then the
  // state or register index. The built-in words are tried with m at 0 and at 15, the two ends of
  // their field. The largest and smallest values guard against a check that wraps around.
  const std::vector<Row> rows = {
      {"state: tile", [](Model& m) { return m.set_context_state(5120, 0, 1); }, tile},
      {"state: tile 65535", [](Model& m) { return m.set_context_state(65535, 0, 1); }, tile},
      {"state: tile before context", [](Model& m) { return m.set_context_state(5120, 7, 9); },
       tile},
      {"state: context", [](Model& m) { return m.set_context_state(0, 7, 1); }, context},
      {"state: context max", [](Model& m) { return m.set_context_state(0, 0xffffffff, 1); },
       context},
      {"state: context before state", [](Model& m) { return m.set_context_state(0, 7, 4); },
       context},
      {"state: 4", [](Model& m) { return m.set_context_state(0, 0, 4); }, state},
      {"state: max", [](Model& m) { return m.set_context_state(0, 0, 0xffffffff); }, state},
      {"program counter: tile", [](Model& m) { return m.set_program_counter(5120, 0, 1); }, tile},
      {"program counter: context", [](Model& m) { return m.set_program_counter(0, 7, 1); },
       context},
      {"M register: tile", [](Model& m) { return m.set_m_register(5120, 0, 0, 1); }, tile},
      {"M register: context", [](Model& m) { return m.set_m_register(0, 7, 0, 1); }, context},
      {"M register: index 16", [](Model& m) { return m.set_m_register(0, 0, 16, 1); }, m_index},
      {"M register: context before index", [](Model& m) { return m.set_m_register(0, 7, 16, 1); },
       context},
      {"special: tile", [](Model& m) { return m.set_special_register(5120, 0, 0x5a, 1); }, tile},
      {"special: context", [](Model& m) { return m.set_special_register(0, 7, 0x5a, 1); }, context},
      {"special: put_debug_data_m(0)",
       [](Model& m) { return m.set_special_register(0, 0, 0x43008070, 1); }, built_in},
      {"special: put_debug_data_m(15)",
       [](Model& m) { return m.set_special_register(0, 0, 0x43f08070, 1); }, built_in},
      {"special: get_debug_data_m(0)",
       [](Model& m) { return m.set_special_register(0, 0, 0x41000070, 1); }, built_in},
      {"special: get_debug_data_m(15)",
       [](Model& m) { return m.set_special_register(0, 0, 0x410f0070, 1); }, built_in},
      {"special: program counter",
       [](Model& m) { return m.set_special_register(0, 0, 0x41000000, 1); }, built_in},
      {"read state: tile", [&](Model& m) { return to_void(m.context_state(5120, 0)); }, tile},
      {"read state: context", [&](Model& m) { return to_void(m.context_state(0, 7)); }, context},
      {"read program counter: tile", [&](Model& m) { return to_void(m.program_counter(5120, 0)); },
       tile},
      {"read program counter: context", [&](Model& m) { return to_void(m.program_counter(0, 7)); },
       context},
      {"read M register: tile", [&](Model& m) { return to_void(m.m_register(5120, 0, 0)); }, tile},
      {"read M register: context", [&](Model& m) { return to_void(m.m_register(0, 7, 0)); },
       context},
      {"read M register: index", [&](Model& m) { return to_void(m.m_register(0, 0, 16)); },
       m_index},
      {"register value: 0x80000", [&](Model& m) { return to_void(m.register_value(0x80000)); },
       invalid_error("configuration offset 0x80000")},
      {"register value: 0x2", [&](Model& m) { return to_void(m.register_value(0x2)); },
       invalid_error("configuration offset 0x2")},
      {"register value: 0x7ffff", [&](Model& m) { return to_void(m.register_value(0x7ffff)); },
       invalid_error("configuration offset 0x7ffff")},
      {"register value: max", [&](Model& m) { return to_void(m.register_value(0xffffffff)); },
       invalid_error("configuration offset 0xffffffff")},
      {"stop latency", [](Model& m) { return m.set_stop_latency(-1ns); }, latency},
      {"stop latency: min",
       [](Model& m) { return m.set_stop_latency(std::chrono::nanoseconds::min()); }, latency},
      {"instruction latency", [](Model& m) { return m.set_instruction_latency(-1ns); }, latency},
      {"access cost 0", [](Model& m) { return m.set_access_cost(0ns); }, cost},
      {"access cost negative", [](Model& m) { return m.set_access_cost(-1us); }, cost},
      {"never stop: tile", [](Model& m) { return m.never_stop(5120, 0); }, tile},
      {"never stop: context", [](Model& m) { return m.never_stop(0, 7); }, context},
      {"stay busy: tile", [](Model& m) { return m.stay_busy(5120); }, tile},
      {"fail: status 0", [](Model& m) { return m.fail_instruction(0x41000000, 0); }, status},
      {"fail: status 8", [](Model& m) { return m.fail_instruction(0x41000000, 8); }, status},
      {"fail: status 0x10", [](Model& m) { return m.fail_instruction(0x43008070, 0x10); }, status},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both models are built the same way and for each row anew, since observe changes what it
    // looks at. Only one of them gets the refused call, so a difference between the observations
    // must come from that call.
    Model untouched = prepared_model();
    Model refused = prepared_model();
    // The error is compared as a whole, so a call refused for the wrong reason fails the test too.
    EXPECT_EQ(row.call(refused), std::unexpected(row.expected));
    EXPECT_EQ(observe(refused), observe(untouched));
  }
}

TEST(ModelSetUp, AcceptsTheEdges) {
  Model model;
  // The highest tile, context and state, and below it the highest M register: each is one short of
  // a value refused above.
  EXPECT_TRUE(model.set_context_state(5119, 6, 3));
  EXPECT_EQ(model.context_state(5119, 6), 3U);
  EXPECT_TRUE(model.set_m_register(5119, 6, 15, 0xf));
  EXPECT_EQ(model.m_register(5119, 6, 15), 0xfU);
  EXPECT_TRUE(model.set_program_counter(5119, 6, 0x1));
  EXPECT_EQ(model.program_counter(5119, 6), 0x1U);
  // Next to the built-in words: 0x43008071, 0x41000071, 0x41000001 are ordinary words.
  for (const std::uint32_t word : {0x43008071U, 0x41000071U, 0x41000001U, 0x43008060U}) {
    // Each of these differs from a built-in word in a bit outside its register field, so masking
    // the field must not make them match.
    EXPECT_TRUE(model.set_special_register(5119, 6, word, word)) << std::hex << word;
  }
  EXPECT_TRUE(model.fail_instruction(0x41000000, 1));
  // The lowest status and then the highest; naming the same word twice is accepted as well.
  EXPECT_TRUE(model.fail_instruction(0x41000000, 7));
  EXPECT_TRUE(model.set_stop_latency(0ns));
  EXPECT_TRUE(model.set_instruction_latency(0ns));
  // The smallest cost that still moves the clock.
  EXPECT_TRUE(model.set_access_cost(1ns));
  EXPECT_TRUE(model.never_stop(5119, 6));
  EXPECT_TRUE(model.stay_busy(5119));
  // Register 15 of the tile is still zero: none of the set-up calls above writes a stored register
  // word.
  EXPECT_EQ(model.register_value(0x7fffc), 0U);
}

TEST(ModelSetUp, ASpecialRegisteredAgainTakesTheNewValue) {
  Model model;
  const Device device(model);
  ASSERT_TRUE(model.set_context_state(TILE, 0, 2));
  ASSERT_TRUE(model.set_special_register(TILE, 0, 0x5a000001, 1));
  // The value has to be replaced in place. If a second entry were added, the model would find the
  // first one and the read below would give 1.
  ASSERT_TRUE(model.set_special_register(TILE, 0, 0x5a000001, 2));
  EXPECT_EQ(device.read_tile_special_in_context(TILE, 0, 0x5a000001, false), 2U);
}

}  // namespace
