// Counts the calls of the global operator new made on the current thread. Linking this
// library into a test replaces the global allocation functions.
#pragma once

#include <cstddef>

namespace vyr::test {

[[nodiscard]] std::size_t allocations_on_this_thread() noexcept;

// Allocations made on this thread since construction.
class AllocationCounter {
 public:
  AllocationCounter() noexcept : start_(allocations_on_this_thread()) {}
  [[nodiscard]] std::size_t count() const noexcept { return allocations_on_this_thread() - start_; }

 private:
  std::size_t start_;
};

}  // namespace vyr::test
