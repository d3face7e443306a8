/*
 * Pins down the value semantics of the package records and the exact debug text of the package
 * errors. The text tests are tables: each row pairs an error, or text already made from one, with
 * the literal expected, and a loop compares them. The remaining tests cover copying, equality and
 * a stream that has already failed. A change in wording, spacing or escaping of the debug text
 * therefore has to be made in these tables too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <vyr/package.hpp>

namespace {

using vyr::package::CapnpError;
using vyr::package::HostCall;
using vyr::package::HostSlice;
using vyr::package::NotInSchema;
using vyr::package::PackageError;
using vyr::package::Utf8Error;

// Renders through the type's own stream operator into a fresh stream, so no formatting state
// passes from one case to the next.
template <class T>
std::string debug_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(HostSlice, CloneCopiesEveryFieldAndStaysIndependent) {
  const HostSlice source{.page = 1, .page_offset = 8, .file_offset = 4, .size = 4};
  HostSlice copy = source.clone();
  EXPECT_EQ(copy.page, 1U);
  EXPECT_EQ(copy.page_offset, 8U);
  EXPECT_EQ(copy.file_offset, 4U);
  EXPECT_EQ(copy.size, 4U);
  // Changing the copy and then reading the source shows that the two share no storage.
  copy.file_offset = 0;
  EXPECT_EQ(source.file_offset, 4U);

  // No field is range-checked or combined with another, so offsets at the 64-bit maximum must
  // survive cloning unchanged.
  const HostSlice extreme{
      .page = 0xffffffff, .page_offset = ~0ULL, .file_offset = ~0ULL, .size = 0};
  EXPECT_EQ(extreme.clone(), extreme);
}

TEST(HostCall, IsACompleteRecordThatOwnsItsLists) {
  HostCall call{.name = "graph",
                .command = 0,
                .phases = 0,
                .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 4096},
                           {.page = 2, .page_offset = 0, .file_offset = 0, .size = 4096}},
                .outputs = {{.page = 1, .page_offset = 4096, .file_offset = 0, .size = 4}},
                .invocations = 1,
                .input_batch_ends = {},
                .output_batch_ends = {}};
  // Taken before the original is changed; the copy must keep both inputs and the old name, which
  // holds only if strings and vectors are copied deeply.
  const HostCall copy = call;
  call.inputs.clear();
  call.name = "other";
  EXPECT_EQ(copy.inputs.size(), 2U);
  EXPECT_EQ(copy.name, "graph");
  EXPECT_NE(copy, call);
}

// Holds the error itself rather than its text, so the loop does the rendering for each row.
struct DebugTextCase {
  PackageError error;
  std::string expected;
};

TEST(PackageError, DebugTextOfEveryVariant) {
  // The control-character row passes an explicit length of 7, because its string contains a NUL
  // that would otherwise end it early. The OS error row takes its message from the system category
  // at run time, since that wording belongs to the platform, while the code 22 is written out.
  const DebugTextCase cases[] = {
      {{PackageError::Invalid{"abc"}}, R"(Invalid("abc"))"},
      {{PackageError::Invalid{""}}, R"(Invalid(""))"},
      {{PackageError::Invalid{R"(say "hi")"}}, R"(Invalid("say \"hi\""))"},
      {{PackageError::Invalid{R"(a\b)"}}, R"(Invalid("a\\b"))"},
      {{PackageError::Invalid{std::string("\n\r\t\0\x01\x1f\x7f", 7)}},
       R"(Invalid("\n\r\t\0\x01\x1f\x7f"))"},
      {{PackageError::Invalid{"caf\xc3\xa9 ~"}}, "Invalid(\"caf\xc3\xa9 ~\")"},
      {{PackageError::SchemaEnum{NotInSchema{7}}}, "SchemaEnum(NotInSchema(7))"},
      {{PackageError::SchemaEnum{NotInSchema{65535}}}, "SchemaEnum(NotInSchema(65535))"},
      {{PackageError::Capnp{CapnpError{CapnpError::Kind::Failed, "bad \"segment\""}}},
       R"(Capnp(CapnpError { kind: Failed, description: "bad \"segment\"" }))"},
      {{PackageError::Capnp{CapnpError{CapnpError::Kind::Disconnected, ""}}},
       R"(Capnp(CapnpError { kind: Disconnected, description: "" }))"},
      {{PackageError::Capnp{CapnpError{CapnpError::Kind::Overloaded, "queue"}}},
       R"(Capnp(CapnpError { kind: Overloaded, description: "queue" }))"},
      {{PackageError::Capnp{CapnpError{CapnpError::Kind::Unimplemented, "call"}}},
       R"(Capnp(CapnpError { kind: Unimplemented, description: "call" }))"},
      {{PackageError::SchemaEnum{NotInSchema{300}}}, "SchemaEnum(NotInSchema(300))"},
      {{PackageError::Utf8{Utf8Error{1000, 11}}},
       "Utf8(Utf8Error { valid_up_to: 1000, error_len: 11 })"},
      {{PackageError::Utf8{Utf8Error{3, 1}}}, "Utf8(Utf8Error { valid_up_to: 3, error_len: 1 })"},
      {{PackageError::Utf8{Utf8Error{0, std::nullopt}}},
       "Utf8(Utf8Error { valid_up_to: 0, error_len: none })"},
      {{PackageError::Io{std::error_code(EINVAL, std::system_category())}},
       "Io(Os { code: 22, message: \"" + std::system_category().message(EINVAL) + "\" })"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(debug_text(error), expected);
  }
}

TEST(PackageError, DebugTextOfThePlatformErrors) {
  // Rows store finished text because the values have different types and could not share one
  // field. Error lengths such as 12 and 255 check that the 8-bit field prints as a number and not
  // as a character.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {debug_text(CapnpError::Kind::Failed), "Failed"},
      {debug_text(CapnpError::Kind::Overloaded), "Overloaded"},
      {debug_text(CapnpError::Kind::Disconnected), "Disconnected"},
      {debug_text(CapnpError::Kind::Unimplemented), "Unimplemented"},
      {debug_text(static_cast<CapnpError::Kind>(12)), "Kind(12)"},
      {debug_text(CapnpError{CapnpError::Kind::Overloaded, "a\\b"}),
       R"(CapnpError { kind: Overloaded, description: "a\\b" })"},
      {debug_text(NotInSchema{10}), "NotInSchema(10)"},
      {debug_text(NotInSchema{4660}), "NotInSchema(4660)"},
      {debug_text(Utf8Error{3, 0}), "Utf8Error { valid_up_to: 3, error_len: 0 }"},
      {debug_text(Utf8Error{3, 1}), "Utf8Error { valid_up_to: 3, error_len: 1 }"},
      {debug_text(Utf8Error{3, std::nullopt}), "Utf8Error { valid_up_to: 3, error_len: none }"},
      {debug_text(Utf8Error{255, 12}), "Utf8Error { valid_up_to: 255, error_len: 12 }"},
      {debug_text(Utf8Error{18446744073709551615ULL, 255}),
       "Utf8Error { valid_up_to: 18446744073709551615, error_len: 255 }"},
      {debug_text(Utf8Error{16, std::nullopt}), "Utf8Error { valid_up_to: 16, error_len: none }"},
      {debug_text(PackageError{PackageError::Io{std::error_code(EACCES, std::system_category())}}),
       "Io(Os { code: 13, message: \"" + std::system_category().message(EACCES) + "\" })"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(text, expected);
  }
}

TEST(PackageError, RefusingSinkKeepsItsFailureState) {
  std::ostringstream out;
  // Set before the write, so the stream refuses output from the start; the operator must neither
  // clear the bit nor leave partial text in the buffer.
  out.setstate(std::ios::badbit);
  out << PackageError{PackageError::Invalid{"abc"}};
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(out.str(), "");
}

TEST(PackageError, EqualityComparesVariantAndValue) {
  const PackageError a{PackageError::Invalid{"abc"}};
  EXPECT_EQ(a, (PackageError{PackageError::Invalid{"abc"}}));
  // Same alternative with a different text; the next line differs in the alternative itself.
  // Either difference alone must make the errors unequal.
  EXPECT_NE(a, (PackageError{PackageError::Invalid{"abd"}}));
  EXPECT_NE(a, (PackageError{PackageError::SchemaEnum{NotInSchema{7}}}));
}

}  // namespace
