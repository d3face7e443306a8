/*
 * Builds the driver's error values and prints them for debugging: the functions at the top wrap
 * errno or a message in one alternative of DriverError, and the stream operators write that
 * alternative's name around its contents.
 */
#include <cerrno>
#include <utility>
#include <vyr/driver/error.hpp>

#include "debug_text.hpp"

namespace vyr::driver {

using debug_text::Quoted;
using debug_text::Writer;

// Call it straight after the failed system call: Device::open builds this error before it closes
// the descriptor, since close may overwrite errno.
DriverError io_error(std::string_view operation) noexcept {
  const int number = errno;  // first: nothing below may change it before it is kept
  return DriverError{DriverError::Io{operation, std::error_code(number, std::system_category())}};
}

DriverError invalid_error(std::string text) {
  return DriverError{DriverError::Invalid{std::move(text)}};
}

DriverError timeout_error(std::string text) {
  return DriverError{DriverError::Timeout{std::move(text)}};
}

std::ostream& operator<<(std::ostream& out, const ElfError& error) {
  Writer(out) << "ElfError(" << Quoted{error.text} << ")";
  return out;
}

namespace {

// std::visit compiles only if this can be called with each alternative, so a new kind of error
// needs an overload here.
struct DriverErrorPrinter {
  Writer& text;

  void operator()(const DriverError::Io& v) const {
    text << "Io { operation: " << Quoted{v.operation} << ", source: " << v.source << " }";
  }
  void operator()(const DriverError::Invalid& v) const {
    text << "Invalid(" << Quoted{v.text} << ")";
  }
  void operator()(const DriverError::Timeout& v) const {
    text << "Timeout(" << Quoted{v.text} << ")";
  }
  void operator()(const DriverError::Package& v) const { text << "Package(" << v.error << ")"; }
  void operator()(const DriverError::Elf& v) const { text << "Elf(" << v.error << ")"; }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const DriverError& error) {
  Writer text(out);
  std::visit(DriverErrorPrinter{text}, error.value);
  return out;
}

}  // namespace vyr::driver
