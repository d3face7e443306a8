// Inspects tile contexts: for each context of the chosen tiles, its state, program counter and
// first M registers, read with the context stopped and everything put back afterwards.
//
//   inspect_tiles                      on a simulated device with a few tiles set up
//   inspect_tiles /dev/vyr0 [TILE...]  on a device (tile 0 unless tiles are named)
//
// The inspection is written once, over vyr::driver::TileDevice, and runs on either device.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>
#include <vyr/driver.hpp>
#include <vyr/sim.hpp>

namespace {

using vyr::driver::Result;

constexpr std::uint32_t CONTEXTS = 7;
constexpr std::uint32_t SHOWN_M_REGISTERS = 4;

struct ContextView {
  std::uint32_t program_counter = 0;
  std::array<std::uint32_t, SHOWN_M_REGISTERS> m{};
};

std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case 0: return "inactive";
    case 1: return "running";
    default: return "stopped";
  }
}

struct Hex {
  std::uint32_t value;
};

std::ostream& operator<<(std::ostream& out, Hex hex) {
  const auto flags = out.flags();
  const auto fill = out.fill('0');
  out << "0x" << std::hex << std::setw(8) << hex.value;
  out.fill(fill);
  out.flags(flags);
  return out;
}

// Reads one context with it stopped (an inactive one counts as stopped): the M registers
// first, then the program counter, which saves and writes back M0 around its own use of it.
template <vyr::driver::TileDevice Device>
Result<ContextView> read_context(const Device& device, std::uint16_t tile, std::uint32_t context) {
  return device.with_tile_context(tile, context, true, [&]() -> Result<ContextView> {
    ContextView view;
    for (std::uint32_t m = 0; m < SHOWN_M_REGISTERS; ++m) {
      auto value = device.read_tile_m_register_in_context(tile, context, m);
      if (!value) return std::unexpected(value.error());
      view.m.at(m) = *value;
    }
    auto pc = device.read_tile_special_in_context(
        tile, context, vyr::driver::tdi_instruction::GET_PROGRAM_COUNTER_M0, true);
    if (!pc) return std::unexpected(pc.error());
    view.program_counter = *pc;
    return view;
  });
}

template <vyr::driver::TileDevice Device>
Result<std::vector<std::uint32_t>> states_of(const Device& device, std::uint16_t tile) {
  std::vector<std::uint32_t> states;
  for (std::uint32_t context = 0; context < CONTEXTS; ++context) {
    auto state = device.tile_context_state(tile, context);
    if (!state) return std::unexpected(state.error());
    states.push_back(*state);
  }
  return states;
}

void print_states(std::uint16_t tile, const std::vector<std::uint32_t>& states) {
  std::cout << "tile " << tile << ":";
  for (const std::uint32_t state : states) std::cout << ' ' << state_name(state);
}

// Gives 0 when every tile was inspected and every context was left as found.
template <vyr::driver::TileDevice Device>
int inspect(const Device& device, std::span<const std::uint16_t> tiles) {
  std::vector<std::vector<std::uint32_t>> before;
  for (const std::uint16_t tile : tiles) {
    auto states = states_of(device, tile);
    if (!states) {
      std::cerr << "tile " << tile << ": " << states.error() << '\n';
      return 1;
    }
    before.push_back(*states);
  }

  std::cout << "tile  ctx  state     pc          M0          M1          M2          M3\n";
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    for (std::uint32_t context = 0; context < CONTEXTS; ++context) {
      std::cout << std::setw(4) << tiles[t] << std::setw(5) << context << "  " << std::left
                << std::setw(10) << state_name(before[t][context]) << std::right;
      const auto view = read_context(device, tiles[t], context);
      if (view) {
        std::cout << Hex{view->program_counter};
        for (const std::uint32_t m : view->m) std::cout << "  " << Hex{m};
      } else {
        std::cout << view.error();  // the error's debug text
      }
      std::cout << '\n';
    }
  }

  bool as_found = true;
  std::cout << "\nafterwards\n";
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    auto states = states_of(device, tiles[t]);
    if (!states) {
      std::cerr << "tile " << tiles[t] << ": " << states.error() << '\n';
      return 1;
    }
    print_states(tiles[t], *states);
    const bool same = *states == before[t];
    std::cout << (same ? "  (as found)\n" : "  (CHANGED)\n");
    as_found = as_found && same;
  }
  return as_found ? 0 : 1;
}

// Two tiles: tile 0 with a running, a stopped and an inactive context and one that never stops,
// tile 1 with a stopped and a running one.
Result<void> set_up(vyr::sim::Model& model) {
  struct Context {
    std::uint16_t tile;
    std::uint32_t context;
    std::uint32_t state;
    std::uint32_t program_counter;
  };
  const Context contexts[] = {
      {0, 0, 1, 0x00401000}, {0, 1, 2, 0x00402040}, {0, 2, 0, 0x00000000},
      {0, 3, 1, 0x00403100}, {1, 0, 3, 0x00411008}, {1, 1, 1, 0x00412200},
  };
  for (const Context& c : contexts) {
    if (auto set = model.set_context_state(c.tile, c.context, c.state); !set) return set;
    if (auto set = model.set_program_counter(c.tile, c.context, c.program_counter); !set) {
      return set;
    }
    for (std::uint32_t m = 0; m < SHOWN_M_REGISTERS; ++m) {
      const std::uint32_t value = (static_cast<std::uint32_t>(c.tile) << 12) | (c.context << 8) | m;
      if (auto set = model.set_m_register(c.tile, c.context, m, value); !set) return set;
    }
  }
  return model.never_stop(0, 3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) {
    vyr::sim::Model model;
    if (auto set = set_up(model); !set) {
      std::cerr << set.error() << '\n';
      return 1;
    }
    std::cout << "simulated device\n";
    const std::array<std::uint16_t, 2> tiles{0, 1};
    const int status = inspect(vyr::sim::Device(model), tiles);
    std::cout << "simulated time: "
              << std::chrono::duration_cast<std::chrono::microseconds>(model.now()).count()
              << " us\n";
    return status;
  }

  std::vector<std::uint16_t> tiles;
  for (const char* arg : args.subspan(2)) {
    const std::string_view text(arg);
    std::uint16_t tile = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tile);
    if (error != std::errc() || end != text.data() + text.size()) {
      std::cerr << "not a tile number: " << text << '\n';
      return 2;
    }
    tiles.push_back(tile);
  }
  if (tiles.empty()) tiles.push_back(0);
  auto device = vyr::driver::Device::open(args[1]);
  if (!device) {
    std::cerr << device.error() << '\n';
    return 1;
  }
  std::cout << args[1] << '\n';
  return inspect(*device, tiles);
}
