/*
 * Builds the debug text of the package errors and copies host slices. Each stream operator writes
 * through a Writer on the caller's stream and returns that stream, so calls can be chained. A
 * PackageError is dispatched on its active alternative, whose name is put around the inner error's
 * own text: a SchemaEnum holding 7 gives SchemaEnum(NotInSchema(7)).
 */
#include <vyr/package.hpp>

#include "debug_text.hpp"

namespace vyr::package {

using debug_text::Quoted;
using debug_text::Writer;

HostSlice HostSlice::clone() const noexcept {
  return HostSlice{
      .page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
}

std::ostream& operator<<(std::ostream& out, CapnpError::Kind kind) {
  Writer text(out);
  switch (kind) {
    case CapnpError::Kind::Failed: text << "Failed"; break;
    case CapnpError::Kind::Overloaded: text << "Overloaded"; break;
    case CapnpError::Kind::Disconnected: text << "Disconnected"; break;
    case CapnpError::Kind::Unimplemented: text << "Unimplemented"; break;
    // The enum's underlying type is int, so a value outside the four names can be held; 12 prints
    // as Kind(12).
    default: text << "Kind(" << static_cast<int>(kind) << ")";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const CapnpError& error) {
  Writer(out) << "CapnpError { kind: " << error.kind
              << ", description: " << Quoted{error.description} << " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const NotInSchema& error) {
  Writer(out) << "NotInSchema(" << error.value << ")";
  return out;
}

std::ostream& operator<<(std::ostream& out, const Utf8Error& error) {
  Writer text(out);
  text << "Utf8Error { valid_up_to: " << error.valid_up_to << ", error_len: ";
  // Tests presence, not the number: a stored length of 0 prints as 0, and only an empty optional
  // prints as none.
  if (error.error_len) {
    text << *error.error_len;
  } else {
    text << "none";
  }
  text << " }";
  return out;
}

namespace {

struct PackageErrorPrinter {
  // Borrowed from the operator that runs the visit, so the printer must not outlive that Writer.
  Writer& text;

  void operator()(const PackageError::Capnp& v) const { text << "Capnp(" << v.error << ")"; }
  void operator()(const PackageError::Io& v) const { text << "Io(" << v.error << ")"; }
  void operator()(const PackageError::Utf8& v) const { text << "Utf8(" << v.error << ")"; }
  void operator()(const PackageError::SchemaEnum& v) const {
    text << "SchemaEnum(" << v.error << ")";
  }
  void operator()(const PackageError::Invalid& v) const {
    text << "Invalid(" << Quoted{v.text} << ")";
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  Writer text(out);
  std::visit(PackageErrorPrinter{text}, error.value);
  return out;
}

}  // namespace vyr::package
