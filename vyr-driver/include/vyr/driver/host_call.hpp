// Host-call checks that need neither a device nor staging memory.
#pragma once

#include <cstdint>
#include <span>
#include <vyr/package.hpp>

namespace vyr::driver {

[[nodiscard]] std::uint64_t host_data_size(std::span<const package::HostSlice> slices) noexcept;
[[nodiscard]] bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace vyr::driver
