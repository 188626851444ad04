/*
 * Covers the step from a whole command line to either a target process id or the exact error line,
 * newline included. The module name comes in as a callback, so the tests can supply one and count
 * how often it is asked for. The text of the attach failure line is checked separately.
 */
#include "sender.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  std::u16string line;
  bool ok;
  // Compared only when ok is true; the 0 in failing cases is a filler.
  std::uint32_t pid;
  std::string error_line;
};

TEST(TargetFromCommandLine, Table) {
  const std::string invalid = "Error: ParseIntError { kind: InvalidDigit }\n";
  // The rows also fix the order of checks. A malformed program name is reported even when the
  // argument is missing, so it comes before the "no pid provided" check. Only the first argument
  // is examined: a surrogate or an unterminated quote after it changes nothing.
  const Case cases[] = {
      {"target", u"ces.exe 1234", true, 1234, ""},
      {"parent console value", u"ces.exe 4294967295", true, 4294967295u, ""},
      {"extra arguments ignored", u"ces.exe +1234 junk \"unterminated", true, 1234, ""},
      {"no argument", u"ces.exe", false, 0, "Error: \"no pid provided\"\n"},
      {"only blanks after the name", u"ces.exe  \t ", false, 0, "Error: \"no pid provided\"\n"},
      {"empty argument", u"ces.exe \"\"", false, 0, "Error: ParseIntError { kind: Empty }\n"},
      {"not a number", u"ces.exe -1234", false, 0, invalid},
      {"quoted space", u"ces.exe \" 1234\"", false, 0, invalid},
      {"overflow", u"ces.exe 4294967296", false, 0, "Error: ParseIntError { kind: PosOverflow }\n"},
      {"surrogate in argument", u"ces.exe 1\xDC00", false, 0, invalid},
      {"surrogate in program name", u"c\xD800s.exe 1234", false, 0, "Error: \"program name is not valid UTF-16\"\n"},
      {"surrogate in program name, no argument", u"c\xD800s.exe", false, 0,
       "Error: \"program name is not valid UTF-16\"\n"},
      {"surrogate in a later argument is ignored", u"ces.exe 7 \xD800", true, 7, ""},
  };
  // Shared by every case in the loop, so a single unwanted call in any of them fails the check at
  // the end.
  int module_calls = 0;
  auto module_name = [&] {
    ++module_calls;
    return std::u16string(u"C:\\ces.exe");
  };
  for (const auto& c : cases) {
    auto t = ces::target_from_command_line(c.line, module_name);
    EXPECT_EQ(t.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(t.pid, c.pid) << c.name;
    }
    EXPECT_EQ(t.error_line, c.error_line) << c.name;
  }
  EXPECT_EQ(module_calls, 0) << "the module name is only read for an empty command line";
}

// The supplied module name stands in for the program name only. It brings no argument with it, so
// the outcome is still a missing pid.
TEST(TargetFromCommandLine, EmptyCommandLineUsesModuleName) {
  int calls = 0;
  auto t = ces::target_from_command_line(u"", [&] {
    ++calls;
    return std::u16string(u"C:\\ces.exe");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.error_line, "Error: \"no pid provided\"\n");

  // A module name that is not proper UTF-16 still ends in an orderly error.
  t = ces::target_from_command_line(u"", [] { return std::u16string(u"C:\\\xDC01.exe"); });
  EXPECT_EQ(t.error_line, "Error: \"program name is not valid UTF-16\"\n");
}

TEST(ErrorLines, AttachFailure) {
  EXPECT_EQ(ces::attach_error_line(1234), "Error: \"unable to attach to process 1234 console\"\n");
  // The largest 32-bit value must print as unsigned; a signed conversion would show -1.
  EXPECT_EQ(ces::attach_error_line(4294967295u), "Error: \"unable to attach to process 4294967295 console\"\n");
}

}  // namespace
