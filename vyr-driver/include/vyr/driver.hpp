// Everything public of the driver library.
#pragma once

#include <vyr/driver/device.hpp>
#include <vyr/driver/error.hpp>
#include <vyr/driver/frame.hpp>
#include <vyr/driver/host_buffer.hpp>
#include <vyr/driver/host_call.hpp>
#include <vyr/driver/tdi_instruction.hpp>
#include <vyr/driver/tile_device.hpp>
#include <vyr/driver/tile_exception.hpp>
