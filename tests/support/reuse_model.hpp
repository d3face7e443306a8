// The storage reuse rule without the walk, shared by the unit tests and the fuzzers: every pair
// of slices, inputs then outputs, compared once. Header-only, for the fuzz build too.
#pragma once

#include <cstddef>
#include <vector>
#include <vyr/package.hpp>

#include "capture_model.hpp"

namespace vyr::test {

inline bool model_reuses_storage(const package::HostCall& call) {
  std::vector<package::HostSlice> all = call.inputs;
  all.insert(all.end(), call.outputs.begin(), call.outputs.end());
  const auto end = [](const package::HostSlice& slice) {
    return saturate(Wide{slice.page_offset} + slice.size);
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (all[i].page == all[j].page && all[i].page_offset < end(all[j]) &&
          all[j].page_offset < end(all[i])) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vyr::test
