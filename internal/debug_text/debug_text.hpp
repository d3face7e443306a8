// Pieces of debug text shared by the package and driver errors. Not installed.
#pragma once

#include <array>
#include <ostream>
#include <string_view>
#include <system_error>

namespace vyr::debug_text {

// The text between double quotes: `"` and `\` get a backslash; newline, carriage return, tab
// and NUL print as \n, \r, \t, \0; other bytes below 0x20 and 0x7f as \x and two lower-case
// hex digits; bytes of 0x80 and above stand unchanged.
inline std::ostream& quoted(std::ostream& out, std::string_view text) {
  constexpr std::string_view hex_digits = "0123456789abcdef";
  out.put('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      case '\0': out << "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          const std::array<char, 4> escape{'\\', 'x', hex_digits[byte >> 4U],
                                           hex_digits[byte & 0xfU]};
          out.write(escape.data(), escape.size());
        } else {
          out.put(c);
        }
    }
  }
  out.put('"');
  return out;
}

// An OS error: `Os { code: 22, message: "Invalid argument" }`.
inline std::ostream& os_error(std::ostream& out, const std::error_code& error) {
  out << "Os { code: " << error.value() << ", message: ";
  quoted(out, error.message());
  return out << " }";
}

}  // namespace vyr::debug_text
