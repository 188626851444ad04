// The one UTF-8 reader and writer, and the text helpers built on it.
#include "utf8.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

TEST(Utf8, DecodeTakesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not well-formed
    char32_t value;
  };
  const std::vector<Case> cases = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, 0xe9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xe0\x80\xaf", 0, 0},      // overlong '/'
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},      // a lone continuation byte
      {"\xe2\x80", 0, 0},  // cut short
      {"\xc3(", 0, 0},     // not followed by a continuation byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0xabcd;
    EXPECT_EQ(utf8::decode(c.bytes, 0, cp), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(cp, c.length ? c.value : 0xabcd) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  for (char32_t cp : {char32_t(0), char32_t(0x7f), char32_t(0x80), char32_t(0x7ff), char32_t(0x800), char32_t(0xfffd),
                      char32_t(0x10000), char32_t(0x10ffff)}) {
    std::string out;
    utf8::append(out, cp);
    char32_t back = 0;
    EXPECT_EQ(utf8::decode(out, 0, back), out.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(Text, HelpersAgreeOnWhatIsWellFormed) {
  EXPECT_TRUE(text::valid_utf8("plain ascii, long enough for the fast path"));
  EXPECT_TRUE(text::valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(text::valid_utf8("twelve bytes\xed\xa0\x80"));
  EXPECT_FALSE(text::valid_utf8("\xc0\x80"));
  EXPECT_EQ(text::lossy_utf8("a\xc0\x80z\xe2\x80"), "a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(text::trim("\xe3\x80\x80\t x \xc2\xa0\n"), "x");
  EXPECT_EQ(text::trim("\xc0\x80 x"), "\xc0\x80 x");  // a malformed byte is no white space
  EXPECT_EQ(text::quoted("a\"\xff\xe2\x80\xa8"), "\"a\\\"\\xff\xe2\x80\xa8\"");
}

}  // namespace
}  // namespace kestrel
