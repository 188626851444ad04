/*
 * Checks how a raw UTF-16 command line is split into a program name and its arguments, and which
 * UTF-16 strings count as well formed. Most splitting rules run from one table of input and
 * expected items; the item limit and the surrogate checks have tests of their own. Splitting does
 * not depend on well-formedness, since one table row carries an unpaired surrogate through
 * unchanged.
 */
#include "cmdline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Items = std::vector<std::u16string>;

struct SplitCase {
  const char* name;
  std::u16string line;
  Items want;
};

TEST(SplitCommandLine, Table) {
  // Two rows are worth tracing. In "12"""34 the first quote opens, the doubled quote yields one
  // literal quote without closing, and the last one closes, giving 12"34. With three backslashes
  // before a quote, the first two make one backslash and the third makes the quote literal.
  const SplitCase cases[] = {
      {"empty line", u"", {}},
      {"name only", u"prog.exe", {u"prog.exe"}},
      {"name then argument", u"prog.exe 1234", {u"prog.exe", u"1234"}},
      {"tabs and runs of blanks", u"prog\t \t12  34\t", {u"prog", u"12", u"34"}},
      {"trailing blanks make no argument", u"prog 1   ", {u"prog", u"1"}},
      {"blank line start gives empty name", u" 1234", {u"", u"1234"}},
      // Program name: quotes toggle, backslashes are literal.
      {"quoted name with space", u"\"C:\\a b\\p.exe\" 1", {u"C:\\a b\\p.exe", u"1"}},
      {"quote in mid name", u"C:\\a\" \"b.exe 1", {u"C:\\a b.exe", u"1"}},
      {"backslash before quote in name", u"a\\\"b c\" d", {u"a\\b c", u"d"}},
      // Arguments.
      {"empty quoted argument", u"p \"\"", {u"p", u""}},
      {"empty argument between others", u"p \"\" 5", {u"p", u"", u"5"}},
      {"quotes group and vanish", u"p \"1 2\"3", {u"p", u"1 23"}},
      {"adjacent quoted parts", u"p \"12\"\"\"34", {u"p", u"12\"34"}},
      {"doubled quote inside quotes", u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},
      {"backslashes before other chars", u"p a\\\\b\\c", {u"p", u"a\\\\b\\c"}},
      {"one backslash makes quote literal", u"p a\\\"b", {u"p", u"a\"b"}},
      {"two backslashes halve, quote opens", u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {"three backslashes: one plus literal quote", u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {"four backslashes halve to two", u"p \\\\\\\\\"x\"", {u"p", u"\\\\x"}},
      {"trailing backslashes literal", u"p a\\\\", {u"p", u"a\\\\"}},
      {"unterminated quote runs to end", u"p \"1 2", {u"p", u"1 2"}},
      {"unpaired surrogate kept as is", u"p 1\xD800", {u"p", u"1\xD800"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ces::split_command_line(c.line), c.want) << c.name;
  }
}

// The limit counts the program name too, so 2 keeps the name and one argument, and 0 yields
// nothing at all.
TEST(SplitCommandLine, StopsAfterMaxItems) {
  EXPECT_EQ(ces::split_command_line(u"p 1 2 3", 2), (Items{u"p", u"1"}));
  EXPECT_EQ(ces::split_command_line(u"p \"1 2\" \"unterminated", 2), (Items{u"p", u"1 2"}));
  EXPECT_EQ(ces::split_command_line(u"p 1", 0), Items{});
}

TEST(Utf16, UnpairedSurrogates) {
  EXPECT_TRUE(ces::is_valid_utf16(u""));
  EXPECT_TRUE(ces::is_valid_utf16(u"plain \x00e9\x4e2d"));
  EXPECT_TRUE(ces::is_valid_utf16(u"\xD83D\xDE00"));  // a proper pair
  EXPECT_FALSE(ces::is_valid_utf16(u"a\xD800"));      // high at the end
  // The literal is split because a hex escape takes in every hex digit that follows, so an
  // adjoining a would become part of the number.
  EXPECT_FALSE(
      ces::is_valid_utf16(u"\xD800"
                          u"a"));                // high, then not low
  EXPECT_FALSE(ces::is_valid_utf16(u"\xDC00"));  // low alone
  // The last two units form a pair, but the first high surrogate is followed by another high one
  // and so stays unpaired.
  EXPECT_FALSE(ces::is_valid_utf16(u"\xD800\xD800\xDC00"));
}

}  // namespace
