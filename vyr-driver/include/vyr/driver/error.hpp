// The one error type of the driver library, and the Result every fallible operation returns.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vyr/package.hpp>

namespace vyr::driver {

// The object-file reader's error: a fixed text of the reader.
struct ElfError {
  std::string_view text;
  friend bool operator==(const ElfError&, const ElfError&) = default;
};

struct DriverError {
  // An OS call failed: `operation` names what the library was doing (a constant of the
  // library, not owned), `source` is what the OS reported (std::system_category()).
  struct Io {
    std::string_view operation;
    std::error_code source;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // An argument or a result was refused.
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  // A wait for the device passed its deadline; the text names what was waited for.
  struct Timeout {
    std::string text;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Package {
    package::PackageError error;
    friend bool operator==(const Package&, const Package&) = default;
  };
  struct Elf {
    ElfError error;
    friend bool operator==(const Elf&, const Elf&) = default;
  };

  std::variant<Io, Invalid, Timeout, Package, Elf> value;

  friend bool operator==(const DriverError&, const DriverError&) = default;
};

template <class T>
using Result = std::expected<T, DriverError>;

// DriverError::Io with the calling thread's current errno. Call it right after the failed OS
// call: errno is read before anything else happens.
[[nodiscard]] DriverError io_error(std::string_view operation) noexcept;

// Builders for the two text variants, kept out of line so that the paths that only pass a
// value on stay small.
[[nodiscard, gnu::cold]] DriverError invalid_error(std::string text);
[[nodiscard, gnu::cold]] DriverError timeout_error(std::string text);

std::ostream& operator<<(std::ostream& out, const ElfError& error);
std::ostream& operator<<(std::ostream& out, const DriverError& error);

}  // namespace vyr::driver
