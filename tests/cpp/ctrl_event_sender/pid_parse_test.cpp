/*
 * Pins down how process id text becomes a 32-bit unsigned number and which error kind each bad
 * text gives. Accepted and rejected texts sit in separate tables, each run through the same
 * parser. A last test fixes the spelling of the kind names, which also appears inside the error
 * lines expected by the sender tests.
 */
#include "pid_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ces::PidErrorKind;

struct OkCase {
  std::u16string text;
  std::uint32_t value;
};

// The value decides what fits, not the length: nineteen characters of zeros and a final 1 are
// accepted, with or without one leading plus elsewhere in the table.
TEST(ParsePid, Accepted) {
  const OkCase cases[] = {
      {u"0", 0},
      {u"1234", 1234},
      {u"+1234", 1234},
      {u"001234", 1234},
      {u"0000000000000000001", 1},
      {u"+0000000000000000000", 0},
      {u"4294967295", 4294967295u},
      {u"+004294967295", 4294967295u},
      {u"99999999", 99999999},
  };
  for (const auto& c : cases) {
    auto r = ces::parse_pid(c.text);
    // Narrowing each unit to char loses nothing here because the accepted texts are all ASCII. The
    // assertion ends the test at the first refusal, so the value is compared only after a
    // successful parse.
    ASSERT_TRUE(r.ok) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(r.value, c.value);
  }
}

struct ErrCase {
  // Labels the case in failure messages, since some texts hold unpaired surrogates and one is
  // 100000 characters long.
  const char* name;
  std::u16string text;
  PidErrorKind kind;
};

// The first problem from the left decides the kind. In 4294967295x the number still fits when the
// x is reached, so the digit is at fault; in 99999999999x the tenth 9 already exceeds the limit
// and the x no longer matters. For 4294967296, 429496729 times ten still fits and adding the 6
// overflows, while in 00004294967300 the multiplication by ten itself overflows.
TEST(ParsePid, Rejected) {
  const ErrCase cases[] = {
      {"empty", u"", PidErrorKind::Empty},
      {"lone plus", u"+", PidErrorKind::InvalidDigit},
      {"lone minus", u"-", PidErrorKind::InvalidDigit},
      {"minus sign", u"-1234", PidErrorKind::InvalidDigit},
      {"minus zero", u"-0", PidErrorKind::InvalidDigit},
      {"two plus signs", u"++1", PidErrorKind::InvalidDigit},
      {"letter", u"12a", PidErrorKind::InvalidDigit},
      {"leading space", u" 1234", PidErrorKind::InvalidDigit},
      {"trailing space", u"1234 ", PidErrorKind::InvalidDigit},
      {"inner space", u"12 34", PidErrorKind::InvalidDigit},
      {"fullwidth digits", u"\xFF11\xFF12\xFF13\xFF14", PidErrorKind::InvalidDigit},
      {"arabic-indic digit", u"1\x0661", PidErrorKind::InvalidDigit},
      {"digit with high bits set", u"\x0131", PidErrorKind::InvalidDigit},  // low byte is '1'
      {"unpaired high surrogate", u"12\xD800", PidErrorKind::InvalidDigit},
      {"unpaired low surrogate", u"\xDC00", PidErrorKind::InvalidDigit},
      {"one past the limit", u"4294967296", PidErrorKind::PosOverflow},
      {"eleven digits", u"99999999999", PidErrorKind::PosOverflow},
      {"overflow by the last digit of many", u"00004294967300", PidErrorKind::PosOverflow},
      {"bad digit before overflow", u"4294967295x", PidErrorKind::InvalidDigit},
      {"bad digit before later overflow", u"42x99999999999", PidErrorKind::InvalidDigit},
      {"overflow before bad digit", u"99999999999x", PidErrorKind::PosOverflow},
      {"overflow before surrogate", u"99999999999\xD800", PidErrorKind::PosOverflow},
      {"huge text", std::u16string(100000, u'9'), PidErrorKind::PosOverflow},
  };
  for (const auto& c : cases) {
    auto r = ces::parse_pid(c.text);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
  }
}

TEST(ParsePid, KindNames) {
  EXPECT_STREQ(ces::pid_error_kind_name(PidErrorKind::Empty), "Empty");
  EXPECT_STREQ(ces::pid_error_kind_name(PidErrorKind::InvalidDigit), "InvalidDigit");
  EXPECT_STREQ(ces::pid_error_kind_name(PidErrorKind::PosOverflow), "PosOverflow");
}

}  // namespace
