/*
 * Feeds small JSON documents to the text functions and compares the results as text, since
 * spelling matters here: numbers and escapes must not be rewritten on the way. Each test is a
 * table of inputs with expected results, and a failing row prints its input. The shape test also
 * holds two functions against each other, because read_shape and check_integers have to agree on
 * which integers are too long.
 */
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kestrel::json_text::compact;
using kestrel::json_text::member;

// Several of these numbers would change if they were read and written back: 18446744073709551616
// is one more than 64 bits hold, and 237097460.551073709 has 18 digits, more than a double keeps.
// White space inside strings is content and stays.
TEST(JsonText, CompactKeepsNumbersAndStringsAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" { \"a\" : 1.50 , \"b\" : [ 18446744073709551616 , -0e400 ] } ",
       "{\"a\":1.50,\"b\":[18446744073709551616,-0e400]}"},
      {"\"  spaced \\\" quote \"", "\"  spaced \\\" quote \""},
      {"[\t1,\n2\r]", "[1,2]"},
      {"237097460.551073709", "237097460.551073709"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.in), c.out) << c.in;
    // A copy, because this variant overwrites its argument.
    std::string in_place = c.in;
    kestrel::json_text::compact_in_place(in_place);
    EXPECT_EQ(in_place, c.out) << c.in;
  }
}

// One pass tells validity (the one limit included), whether the document is
// an object and its "type" as the engine reads it: the last one, a string.
TEST(JsonText, ShapeOfADocument) {
  // Exactly at the limit, so the rows can test it from both sides: these digits pass and one more
  // fails. A minus sign is not counted, and neither a number with a fraction or exponent nor
  // digits inside a string falls under the limit.
  const std::string digits(kestrel::json_text::kMaxIntegerDigits, '9');
  // As many open brackets as are allowed; the last two rows close them, then try one level more.
  const std::string deepest(kestrel::json_text::kMaxDepth, '[');
  struct Case {
    std::string text;
    bool valid;
    bool object;
    std::optional<std::string> type;
  } cases[] = {
      {R"({"type":"ping","payload":{"type":"inner"}})", true, true, "ping"},
      {R"({"type":"a","type":"b"})", true, true, "b"},
      {R"({"type":"a","type":7})", true, true, std::nullopt},
      {R"({"type":{"x":1},"n":"s"})", true, true, std::nullopt},
      {R"({"ty\u0070e":"p\u0069ng"})", true, true, "ping"},
      {R"({"a":["type","x"],"b":{"type":"y"}})", true, true, std::nullopt},
      {R"(["type","x"])", true, false, std::nullopt},
      {R"({"type":"x"} {})", false, false, std::nullopt},
      {R"({"type":"x",})", false, false, std::nullopt},
      {"{\"n\":" + digits + "}", true, true, std::nullopt},
      {"{\"n\":-" + digits + "}", true, true, std::nullopt},
      {"{\"n\":" + digits + "9}", false, false, std::nullopt},
      {"{\"n\":" + digits + "9.5,\"e\":" + digits + "9e-9}", true, true, std::nullopt},
      {"{\"s\":\"" + digits + "9\"}", true, true, std::nullopt},
      {deepest + std::string(deepest.size(), ']'), true, false, std::nullopt},
      {deepest + "[" + std::string(deepest.size() + 1, ']'), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto shape = kestrel::json_text::read_shape(c.text);
    EXPECT_EQ(!shape.ec, c.valid) << c.text.substr(0, 60) << ": " << shape.ec.message();
    // A document that fails reports no object and no type, even if it began with a complete
    // {"type":"x"}.
    EXPECT_EQ(shape.object, c.object) << c.text.substr(0, 60);
    EXPECT_EQ(shape.type, c.type) << c.text.substr(0, 60);
    // The drivers that build a tree apply the same integer rule.
    if (shape.ec != kestrel::json_text::integer_too_long())
      EXPECT_EQ(!kestrel::json_text::check_integers(c.text), true) << c.text.substr(0, 60);
    else
      EXPECT_EQ(kestrel::json_text::check_integers(c.text), kestrel::json_text::integer_too_long());
  }
}

// The result is the value's own text: "[ 1 , 2 ]" keeps its inner spaces but not those around it.
// Only members of the outermost object count, the last of a repeated name wins, and a null value
// gives the text "null", which differs from no member.
TEST(JsonText, MemberTextByName) {
  struct Case {
    const char* object;
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"type":"e","payload":{"n":1.50,"s":"}"}})", "payload", R"({"n":1.50,"s":"}"})"},
      {R"( { "payload" : [ 1 , 2 ] , "x" : 0 } )", "payload", "[ 1 , 2 ]"},
      {R"({"pay\u006coad":7})", "payload", "7"},
      {R"({"payload":1,"payload":2})", "payload", "2"},
      {R"({"a":{"payload":1}})", "payload", std::nullopt},
      {R"({})", "payload", std::nullopt},
      {R"([{"payload":1}])", "payload", std::nullopt},
      {R"({"payload":null})", "payload", "null"},
  };
  for (const auto& c : cases) {
    auto got = member(c.object, c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.text) << c.object;
  }
}

}  // namespace

TEST(JsonText, SkipStringEndsAtTheUnescapedQuote) {
  struct Case {
    std::string text;  // a string token, then more text
    std::size_t end;   // just past the token
  };
  const Case cases[] = {
      {R"("",1)", 2},
      {R"("abc",1)", 5},
      {R"("a\"b",1)", 6},
      {R"("a\\",1)", 5},
      {R"("a\\\"b",1)", 8},
      {R"("\\\\","x")", 6},
      {R"("\u0022\"",1)", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrel::json_text::skip_string(c.text, 0), c.end) << c.text;
}
