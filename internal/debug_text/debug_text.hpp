// Pieces of debug text shared by the package and driver errors. Not installed.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <ostream>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vyr::debug_text {

// A text between double quotes, for Writer.
struct Quoted {
  std::string_view text;
};

// Writes the pieces of one debug text with ostream::write, which no base, showbase, uppercase,
// showpos, fill, width or locale of the stream changes, and leaves every flag as it found it.
// The width is consumed (set to 0) as a formatted output would, but pads nothing: the text is
// the same on every stream. A refusing stream keeps its own failure state.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) { out_.width(0); }

  Writer& operator<<(std::string_view piece) {
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return *this;
  }

  // In decimal, as std::to_chars spells it.
  template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Writer& operator<<(T value) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    return *this << std::string_view(digits.data(), end);
  }

  // `"` and `\` get a backslash; newline, carriage return, tab and NUL print as \n, \r, \t, \0;
  // other bytes below 0x20 and 0x7f as \x and two lower-case hex digits; bytes of 0x80 and
  // above stand unchanged.
  Writer& operator<<(Quoted quoted) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    *this << "\"";
    for (const char c : quoted.text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': *this << "\\\""; break;
        case '\\': *this << "\\\\"; break;
        case '\n': *this << "\\n"; break;
        case '\r': *this << "\\r"; break;
        case '\t': *this << "\\t"; break;
        case '\0': *this << "\\0"; break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            const std::array<char, 4> escape{'\\', 'x', hex_digits[byte >> 4U],
                                             hex_digits[byte & 0xfU]};
            *this << std::string_view(escape.data(), escape.size());
          } else {
            *this << std::string_view(&c, 1);
          }
      }
    }
    return *this << "\"";
  }

  // An OS error: `Os { code: 22, message: "Invalid argument" }`.
  Writer& operator<<(const std::error_code& error) {
    return *this << "Os { code: " << error.value() << ", message: " << Quoted{error.message()}
                 << " }";
  }

  // Another value of the libraries with a debug text of its own, which writes itself the same
  // way.
  template <class T>
    requires(std::is_class_v<T> || std::is_scoped_enum_v<T>) &&
            (!std::convertible_to<const T&, std::string_view>) &&
            requires(std::ostream& out, const T& value) { out << value; }
  Writer& operator<<(const T& value) {
    out_ << value;
    return *this;
  }

 private:
  std::ostream& out_;
};

}  // namespace vyr::debug_text
