#include "json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kestrel::json_text::compact;
using kestrel::json_text::member;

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
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out) << c.in;
}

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
