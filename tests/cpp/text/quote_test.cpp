// The quoted forms of texts in messages: the driver helpers' and the Cedar
// engine's, which differ only in which values they show escaped and in how
// bytes that are not UTF-8 appear.
#include "cedar/text.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

TEST(Quoted, DriverAndCedarForms) {
  struct Case {
    std::string in;
    std::string driver;  // text::quoted
    std::string cedar;   // cedar::quote_string
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("\t\n\r\0", 4), R"("\t\n\r\0")", R"("\t\n\r\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
      // A C1 control: shown escaped by the drivers only.
      {"\xc2\x85", R"("\u{85}")", "\"\xc2\x85\""},
      // Printable beyond ASCII, line separator included, goes as it is.
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\xe2\x80\xa8\"", "\"\xc3\xa9\xe2\x80\xa8\""},
      // Not UTF-8: a stray byte, an overlong NUL, a cut-off sequence.
      {"\xff", R"("\xff")", "\"\xff\""},
      {"\xc0\x80", R"("\xc0\x80")", "\"\xc0\x80\""},
      {"x\xe2\x80", R"("x\xe2\x80")", "\"x\xe2\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quoted(c.in), c.driver) << c.in;
    EXPECT_EQ(cedar::quote_string(c.in), c.cedar) << c.in;
  }
}

}  // namespace
}  // namespace kestrel
