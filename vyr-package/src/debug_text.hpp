// Pieces of debug text shared by the package and driver errors. Not installed.
#pragma once

#include <ostream>
#include <string_view>
#include <system_error>

namespace vyr::package::debug_text {

// The text between double quotes: `"` and `\` get a backslash; newline, carriage return, tab
// and NUL print as \n, \r, \t, \0; other bytes below 0x20 and 0x7f as \x and two lower-case
// hex digits; bytes of 0x80 and above stand unchanged.
std::ostream& quoted(std::ostream& out, std::string_view text);

// An OS error: `Os { code: 22, message: "Invalid argument" }`.
std::ostream& os_error(std::ostream& out, const std::error_code& error);

}  // namespace vyr::package::debug_text
