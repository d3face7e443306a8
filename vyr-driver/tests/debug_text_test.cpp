/*
 * Checks that the debug texts of the error and exception types do not depend on the stream they
 * are written to. Each text is wrapped as a named writer, printed once to a fresh stream for
 * reference, then printed again under each of a list of stream states. Characters must match the
 * reference, and the stream's settings must survive, except the width, which is used up. A second
 * test writes the same texts to streams that cannot take them and expects the failure to show in
 * the stream's state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iomanip>
#include <ios>
#include <locale>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>
#include <vyr/driver/error.hpp>
#include <vyr/driver/tile_exception.hpp>
#include <vyr/package.hpp>

namespace {

using vyr::driver::DriverError;
using vyr::driver::ElfError;
using vyr::driver::TileException;
using vyr::package::CapnpError;
using vyr::package::NotInSchema;
using vyr::package::PackageError;
using vyr::package::Utf8Error;

// Groups digits in threes with a comma, as many locales do.
struct GroupingPunct : std::numpunct<char> {
  [[nodiscard]] char do_thousands_sep() const override { return ','; }
  // The character's value, 1, is the group size and repeats leftward, so an ordinary insertion of
  // 300 would give 3,0,0. Any number of two or more digits therefore reveals a text that follows
  // the locale.
  [[nodiscard]] std::string do_grouping() const override { return "\1"; }
};

// Hides the value's type behind a function, so that values of unrelated types fit in one list.
struct Subject {
  std::string name;
  std::function<void(std::ostream&)> write;
};

template <class T>
Subject subject(std::string name, T value) {
  // The closure owns the value, so a subject stays usable after the argument is gone and can be
  // written many times.
  return {std::move(name), [value = std::move(value)](std::ostream& out) { out << value; }};
}

// Every debug text of both libraries, with numbers whose decimal, octal and hexadecimal
// spellings differ.
std::vector<Subject> subjects() {
  const std::error_code einval(EINVAL, std::system_category());
  // Kind 12 is cast from a number to reach the text for a value without a name. Numbers such as
  // 300, which is 454 in octal and 12c in hexadecimal, expose a base taken from the stream.
  std::vector<Subject> all{
      subject("Kind Failed", CapnpError::Kind::Failed),
      subject("Kind Overloaded", CapnpError::Kind::Overloaded),
      subject("Kind Disconnected", CapnpError::Kind::Disconnected),
      subject("Kind Unimplemented", CapnpError::Kind::Unimplemented),
      subject("Kind out of range", static_cast<CapnpError::Kind>(12)),
      subject("CapnpError", CapnpError{CapnpError::Kind::Overloaded, "queue \"full\""}),
      subject("NotInSchema", NotInSchema{300}),
      subject("Utf8Error", Utf8Error{1000, 11}),
      subject("Utf8Error unknown length", Utf8Error{27, std::nullopt}),
      subject("Package Capnp",
              PackageError{PackageError::Capnp{{CapnpError::Kind::Unimplemented, "x"}}}),
      subject("Package Io", PackageError{PackageError::Io{einval}}),
      subject("Package Utf8", PackageError{PackageError::Utf8{{255, 3}}}),
      subject("Package SchemaEnum", PackageError{PackageError::SchemaEnum{{65535}}}),
      subject("Package Invalid", PackageError{PackageError::Invalid{"tab\there"}}),
      subject("ElfError", ElfError{"invalid magic"}),
      subject("Driver Io", DriverError{DriverError::Io{"open device", einval}}),
      subject("Driver Invalid", vyr::driver::invalid_error("configuration offset 0x7fffd")),
      subject("Driver Timeout", vyr::driver::timeout_error("TDI instruction")),
      subject("Driver Package",
              DriverError{DriverError::Package{PackageError{PackageError::SchemaEnum{{10}}}}}),
      subject("Driver Elf", DriverError{DriverError::Elf{ElfError{"truncated"}}}),
  };
  // Taken from KINDS, so a kind added there is tested without a change here.
  for (const TileException kind : TileException::KINDS) {
    all.push_back(subject("TileException " + std::to_string(kind.value()), kind));
  }
  return all;
}

struct StreamState {
  std::string name;
  std::function<void(std::ostream&)> apply;
};

// A width applies to the next formatted insertion only, so a text built from several insertions
// would be padded at its first piece. The locale takes ownership of the facet made with new, which
// is why nothing deletes it.
const StreamState STREAM_STATES[] = {
    {"hex showbase uppercase",
     [](std::ostream& out) { out << std::hex << std::showbase << std::uppercase; }},
    {"oct", [](std::ostream& out) { out << std::oct; }},
    {"showpos", [](std::ostream& out) { out << std::showpos; }},
    {"width 60 fill *", [](std::ostream& out) { out << std::setw(60) << std::setfill('*'); }},
    {"left width 200", [](std::ostream& out) { out << std::left << std::setw(200); }},
    {"right width 200", [](std::ostream& out) { out << std::right << std::setw(200); }},
    {"internal showpos width 200",
     [](std::ostream& out) { out << std::internal << std::showpos << std::setw(200); }},
    {"digit grouping locale",
     [](std::ostream& out) { out.imbue(std::locale(out.getloc(), new GroupingPunct)); }},
    {"everything at once",
     [](std::ostream& out) {
       out.imbue(std::locale(out.getloc(), new GroupingPunct));
       out << std::hex << std::showbase << std::uppercase << std::showpos << std::left
           << std::setfill('#') << std::setprecision(3) << std::fixed << std::boolalpha
           << std::setw(200);
     }},
};

TEST(DebugText, SameCharactersAndFlagsUnderEveryStreamState) {
  for (const Subject& item : subjects()) {
    std::ostringstream plain;
    item.write(plain);
    // An empty reference would let two empty outputs pass as equal, so the test stops here.
    ASSERT_FALSE(plain.str().empty()) << item.name;
    for (const StreamState& state : STREAM_STATES) {
      SCOPED_TRACE(item.name + " / " + state.name);
      std::ostringstream out;
      state.apply(out);
      // Taken after the state is applied and before the write, so the checks below compare with
      // the altered settings, not with a stream's defaults.
      const std::ios::fmtflags flags = out.flags();
      const char fill = out.fill();
      const std::streamsize precision = out.precision();
      const std::locale locale = out.getloc();

      item.write(out);

      EXPECT_EQ(out.str(), plain.str());
      EXPECT_EQ(out.flags(), flags);
      EXPECT_EQ(out.fill(), fill);
      EXPECT_EQ(out.precision(), precision);
      EXPECT_EQ(out.getloc(), locale);
      // The width ends at 0 as after a standard string insertion, though no padding appears; a
      // leftover 200 would pad whatever is printed next.
      EXPECT_EQ(out.width(), 0);
      EXPECT_TRUE(out.good());
    }
  }
}

// A sink that takes no character.
struct RefusingBuffer : std::streambuf {};

TEST(DebugText, RefusingSinkShowsAsTheStreamsFailureState) {
  for (const Subject& item : subjects()) {
    SCOPED_TRACE(item.name);
    std::ostringstream already_bad;
    // The string buffer itself could still take characters, so the empty result below shows that
    // the text respects the stream's state and does not write past it to the buffer.
    already_bad.setstate(std::ios::badbit);
    item.write(already_bad);
    EXPECT_TRUE(already_bad.bad());
    EXPECT_EQ(already_bad.str(), "");

    // The base class has no room for output and its overflow reports end of file, so the first
    // character already fails. The stream starts good here, and badbit can only come from the
    // write.
    RefusingBuffer refusing;
    std::ostream out(&refusing);
    item.write(out);
    EXPECT_TRUE(out.bad());
  }
}

}  // namespace
