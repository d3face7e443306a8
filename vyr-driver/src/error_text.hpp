// Error texts with a number in them. Not installed.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::driver::error_text {

// `prefix` followed by `value` in the given base: lower-case digits, no leading zeros.
inline std::string with_number(std::string_view prefix, std::uint64_t value, int base) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  std::string text;
  text.reserve(prefix.size() + static_cast<std::size_t>(end - digits));
  text.append(prefix).append(digits, end);
  return text;
}

inline std::string with_hex(std::string_view prefix, std::uint64_t value) {
  return with_number(prefix, value, 16);
}

inline std::string with_decimal(std::string_view prefix, std::uint64_t value) {
  return with_number(prefix, value, 10);
}

}  // namespace vyr::driver::error_text
