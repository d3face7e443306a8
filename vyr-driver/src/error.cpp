#include <cerrno>
#include <utility>
#include <vyr/driver/error.hpp>

#include "debug_text.hpp"

namespace vyr::driver {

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
  out << "ElfError(";
  debug_text::quoted(out, error.text);
  return out << ")";
}

namespace {

struct DriverErrorPrinter {
  std::ostream& out;

  void operator()(const DriverError::Io& v) const {
    out << "Io { operation: ";
    debug_text::quoted(out, v.operation) << ", source: ";
    debug_text::os_error(out, v.source) << " }";
  }
  void operator()(const DriverError::Invalid& v) const {
    out << "Invalid(";
    debug_text::quoted(out, v.text) << ")";
  }
  void operator()(const DriverError::Timeout& v) const {
    out << "Timeout(";
    debug_text::quoted(out, v.text) << ")";
  }
  void operator()(const DriverError::Package& v) const { out << "Package(" << v.error << ")"; }
  void operator()(const DriverError::Elf& v) const { out << "Elf(" << v.error << ")"; }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const DriverError& error) {
  std::visit(DriverErrorPrinter{out}, error.value);
  return out;
}

}  // namespace vyr::driver
