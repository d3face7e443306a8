// Built against the installed library: uses a little of every public header.
#include <cstdio>
#include <sstream>
#include <vyr/driver.hpp>
#include <vyr/package.hpp>
#include <vyr/sim.hpp>

int main() {
  using namespace vyr;
  const std::array<std::uint8_t, 3> image{1, 2, 3};
  auto frames = driver::frame_tile(7, image);
  if (!frames || frames->size() != driver::FRAME_SIZE) {
    std::puts("frame_tile failed");
    return 1;
  }
  std::ostringstream text;
  text << driver::DriverError{
      driver::DriverError::Package{package::PackageError{package::PackageError::Invalid{"abc"}}}};
  if (text.str() != R"(Package(Invalid("abc")))") {
    std::puts("unexpected debug text");
    return 1;
  }
  auto missing = driver::Device::open("/nonexistent/vyr-device");
  if (missing) {
    std::puts("opened a device that does not exist");
    return 1;
  }
  // The simulated device: a running context's program counter, read and put back.
  sim::Model model;
  if (!model.set_context_state(3, 2, 1) || !model.set_program_counter(3, 2, 0x401000)) {
    std::puts("model set-up failed");
    return 1;
  }
  const sim::Device simulated(model);
  if (simulated.read_tile_program_counter(3, 2) != 0x401000U || model.context_state(3, 2) != 1U) {
    std::puts("simulated program-counter read failed");
    return 1;
  }
  std::puts("vyr consumer ok");
  return 0;
}
