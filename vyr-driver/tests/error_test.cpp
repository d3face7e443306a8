/*
 * Pins down what a driver error prints, what it captures and when two errors are equal. The errors
 * are built through the helper functions or directly as variants, then streamed to text or
 * compared as values. The expected texts are exact, so a change to a variant's printed form has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vyr/driver/error.hpp>

namespace {

using vyr::driver::DriverError;
using vyr::driver::ElfError;
using vyr::package::PackageError;

std::string debug_text(const DriverError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(DriverError, DebugTextOfEveryVariant) {
  const std::string einval = std::system_category().message(EINVAL);
  // Each wrapper prints its name around the text of what it holds, so a schema error inside a
  // package error nests three deep. Text is quoted and escaped: the newline becomes \n, the bell
  // (code 7) becomes \x07, and an empty text still shows its quotes. The system messages are asked
  // from the category, since their wording belongs to the C library.
  const struct {
    DriverError error;
    std::string expected;
  } cases[] = {
      {vyr::driver::invalid_error("tile context out of range"),
       R"(Invalid("tile context out of range"))"},
      {vyr::driver::timeout_error("TDI instruction"), R"(Timeout("TDI instruction"))"},
      {{DriverError::Io{"allocate pinned host buffer",
                        std::error_code(EINVAL, std::system_category())}},
       R"(Io { operation: "allocate pinned host buffer", source: Os { code: 22, message: ")" +
           einval + "\" } }"},
      {{DriverError::Package{PackageError{PackageError::Invalid{"abc"}}}},
       R"(Package(Invalid("abc")))"},
      {{DriverError::Elf{ElfError{"invalid magic"}}}, R"(Elf(ElfError("invalid magic")))"},
      {{DriverError::Io{"open device", std::error_code(EACCES, std::system_category())}},
       R"(Io { operation: "open device", source: Os { code: 13, message: ")" +
           std::system_category().message(EACCES) + "\" } }"},
      {{DriverError::Package{PackageError{
           PackageError::Capnp{{vyr::package::CapnpError::Kind::Overloaded, "busy"}}}}},
       R"(Package(Capnp(CapnpError { kind: Overloaded, description: "busy" })))"},
      {{DriverError::Package{PackageError{PackageError::SchemaEnum{{300}}}}},
       "Package(SchemaEnum(NotInSchema(300)))"},
      {vyr::driver::invalid_error("quote \" backslash \\ newline \n bell \a"),
       R"(Invalid("quote \" backslash \\ newline \n bell \x07"))"},
      {vyr::driver::timeout_error(""), R"(Timeout(""))"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(debug_text(error), expected);
  }
}

TEST(IoError, KeepsTheErrnoCurrentAtTheCall) {
  // io_error takes the code from errno and not as an argument, so a caller must not run anything
  // that may change errno between the failed call and this one.
  errno = EINVAL;
  const DriverError error = vyr::driver::io_error("allocate pinned host buffer");
  const auto* io = std::get_if<DriverError::Io>(&error.value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->operation, "allocate pinned host buffer");
  EXPECT_EQ(io->source.value(), EINVAL);
  EXPECT_EQ(io->source.category(), std::system_category());

  errno = ENOENT;
  const DriverError other = vyr::driver::io_error("open device");
  // get throws when the error holds another variant, which also fails the test.
  EXPECT_EQ(std::get<DriverError::Io>(other.value).source.value(), ENOENT);
  EXPECT_NE(error, other);
}

TEST(DriverError, EqualityComparesVariantAndValue) {
  EXPECT_EQ(vyr::driver::invalid_error("x"), vyr::driver::invalid_error("x"));
  // The same text in two different variants must not compare equal, so the comparison has to look
  // at the variant as well as the string.
  EXPECT_NE(vyr::driver::invalid_error("x"), vyr::driver::timeout_error("x"));
  EXPECT_NE(vyr::driver::invalid_error("x"), vyr::driver::invalid_error("y"));
}

}  // namespace
