// Host-call checks that need neither a device nor staging memory.
#pragma once

#include <cstdint>
#include <span>
#include <vyr/package.hpp>

namespace vyr::driver {

// The least length of a host data image that holds every slice: the largest file offset plus
// size, 0 for no slices. A sum past 64 bits saturates at 2^64 - 1, which no image can reach.
[[nodiscard]] std::uint64_t host_data_size(std::span<const package::HostSlice> slices) noexcept;

// Whether two slices of the call (inputs, then outputs) overlap within the same host page.
// Ranges that only touch do not overlap; a slice's end saturates at 2^64 - 1. Reads only the
// slices' page, page offset and size. Allocates once, for all slices, unless the call has none.
[[nodiscard]] bool host_call_reuses_storage(const package::HostCall& call);

}  // namespace vyr::driver
