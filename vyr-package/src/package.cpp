#include <vyr/package.hpp>

#include "debug_text.hpp"

namespace vyr::package {

HostSlice HostSlice::clone() const noexcept {
  return HostSlice{
      .page = page, .page_offset = page_offset, .file_offset = file_offset, .size = size};
}

std::ostream& operator<<(std::ostream& out, CapnpError::Kind kind) {
  switch (kind) {
    case CapnpError::Kind::Failed: return out << "Failed";
    case CapnpError::Kind::Overloaded: return out << "Overloaded";
    case CapnpError::Kind::Disconnected: return out << "Disconnected";
    case CapnpError::Kind::Unimplemented: return out << "Unimplemented";
  }
  return out << "Kind(" << static_cast<int>(kind) << ")";
}

std::ostream& operator<<(std::ostream& out, const CapnpError& error) {
  out << "CapnpError { kind: " << error.kind << ", description: ";
  debug_text::quoted(out, error.description);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const NotInSchema& error) {
  return out << "NotInSchema(" << error.value << ")";
}

std::ostream& operator<<(std::ostream& out, const Utf8Error& error) {
  out << "Utf8Error { valid_up_to: " << error.valid_up_to << ", error_len: ";
  if (error.error_len) {
    out << static_cast<unsigned>(*error.error_len);
  } else {
    out << "none";
  }
  return out << " }";
}

namespace {

struct PackageErrorPrinter {
  std::ostream& out;

  void operator()(const PackageError::Capnp& v) const { out << "Capnp(" << v.error << ")"; }
  void operator()(const PackageError::Io& v) const {
    out << "Io(";
    debug_text::os_error(out, v.error) << ")";
  }
  void operator()(const PackageError::Utf8& v) const { out << "Utf8(" << v.error << ")"; }
  void operator()(const PackageError::SchemaEnum& v) const {
    out << "SchemaEnum(" << v.error << ")";
  }
  void operator()(const PackageError::Invalid& v) const {
    out << "Invalid(";
    debug_text::quoted(out, v.text) << ")";
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  std::visit(PackageErrorPrinter{out}, error.value);
  return out;
}

}  // namespace vyr::package
