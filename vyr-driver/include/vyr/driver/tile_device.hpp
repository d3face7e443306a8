// What a tool needs of a device: the register window and tile debug operations of Device beyond
// opening it. Device on a mapped window and the simulated device both have them, so a tool
// written against this concept runs on either.
#pragma once

#include <concepts>
#include <cstdint>
#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>

namespace vyr::driver {

template <class D>
concept TileDevice =
    requires(const D& device, std::uint32_t offset, std::uint32_t value,
             std::uint16_t physical_tile, std::uint32_t context, std::uint32_t register_index,
             bool inactive_is_quiescent, Result<int> (&work)()) {
      { device.check_offset(offset) } -> std::same_as<Result<void>>;
      { device.read_config(offset) } -> std::same_as<Result<std::uint32_t>>;
      { device.write_config(offset, value) } -> std::same_as<Result<void>>;
      {
        device.read_tile_debug(physical_tile, register_index)
      } -> std::same_as<Result<std::uint32_t>>;
      {
        device.write_tile_debug(physical_tile, register_index, value)
      } -> std::same_as<Result<void>>;
      { device.tile_context_state(physical_tile, context) } -> std::same_as<Result<std::uint32_t>>;
      {
        device.execute_tile_instruction(physical_tile, context, value)
      } -> std::same_as<Result<void>>;
      {
        device.read_tile_m_register_in_context(physical_tile, context, register_index)
      } -> std::same_as<Result<std::uint32_t>>;
      // The two templates, checked with a sample work: they give the work's own Result type.
      {
        device.with_tile_context(physical_tile, context, inactive_is_quiescent, work)
      } -> std::same_as<Result<int>>;
      {
        device.template with_tile_scratch<2>(physical_tile, context, inactive_is_quiescent, work)
      } -> std::same_as<Result<int>>;
      {
        device.read_tile_special_in_context(physical_tile, context, value, inactive_is_quiescent)
      } -> std::same_as<Result<std::uint32_t>>;
      {
        device.read_tile_program_counter(physical_tile, context)
      } -> std::same_as<Result<std::uint32_t>>;
    };

static_assert(TileDevice<Device>);

}  // namespace vyr::driver
