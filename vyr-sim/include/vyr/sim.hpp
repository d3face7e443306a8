// The simulated device: a model of the register window and the tile debug interface, and the
// device operations of vyr::driver::Device run on it by the library's own code.
#pragma once

#include <vyr/driver/tile_device.hpp>
#include <vyr/sim/device.hpp>
#include <vyr/sim/model.hpp>

namespace vyr::sim {

static_assert(vyr::driver::TileDevice<Device> && vyr::driver::TileDevice<vyr::driver::Device>);

}  // namespace vyr::sim
