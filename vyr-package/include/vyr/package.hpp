// Package records as the device driver consumes them: host calls, their slices, and the
// package error that the driver carries unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace vyr::package {

// One piece of host-call data: where its staging bytes lie in a host page, and where they
// belong in the host data image. Every combination of values can be stored.
struct HostSlice {
  std::uint32_t page;
  std::uint64_t page_offset;
  std::uint64_t file_offset;
  std::uint64_t size;

  [[nodiscard]] HostSlice clone() const noexcept;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

// One host call of a package; owns its name and its lists.
struct HostCall {
  std::string name;
  std::uint32_t command;
  std::uint32_t phases;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The platform errors that PackageError carries. No message reader is linked; these are the
// library's own small types, filled by whatever reader a caller uses.
struct CapnpError {
  enum class Kind { Failed, Overloaded, Disconnected, Unimplemented };
  Kind kind;
  std::string description;

  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

// A 16-bit enumerant that the schema does not define.
struct NotInSchema {
  std::uint16_t value;

  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

// Bytes that are not valid UTF-8: where the valid prefix ends, and the length of the invalid
// sequence when it is known.
struct Utf8Error {
  std::size_t valid_up_to;
  std::optional<std::uint8_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

struct PackageError {
  struct Capnp {
    CapnpError error;
    friend bool operator==(const Capnp&, const Capnp&) = default;
  };
  struct Io {
    std::error_code error;  // an OS error: std::system_category()
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Utf8 {
    Utf8Error error;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  struct SchemaEnum {
    NotInSchema error;
    friend bool operator==(const SchemaEnum&, const SchemaEnum&) = default;
  };
  struct Invalid {
    std::string text;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid> value;

  friend bool operator==(const PackageError&, const PackageError&) = default;
};

// Debug text. A refusing sink shows as the stream's own failure state.
std::ostream& operator<<(std::ostream& out, CapnpError::Kind kind);
std::ostream& operator<<(std::ostream& out, const CapnpError& error);
std::ostream& operator<<(std::ostream& out, const NotInSchema& error);
std::ostream& operator<<(std::ostream& out, const Utf8Error& error);
std::ostream& operator<<(std::ostream& out, const PackageError& error);

}  // namespace vyr::package
