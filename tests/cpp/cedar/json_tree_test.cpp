// The request's JSON tree against Boost.JSON's own parse of the same text.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "../../../fuzz/json_check.hpp"
#include "cedar/json_tree.hpp"

namespace {
namespace json = boost::json;
using cedar::json_tree::Kind;
using cedar::json_tree::Node;

// The tree as Boost would hold it: a repeated name keeps its first place and
// its last value.
json::value to_value(const Node& n) {
  switch (n.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return n.b;
    case Kind::int64:
      return n.i;
    case Kind::uint64:
      return n.u;
    case Kind::double_:
      return n.d;
    case Kind::string:
      return json::string(n.str());
    case Kind::array: {
      json::array a;
      for (const Node& e : n) a.push_back(to_value(e));
      return a;
    }
    case Kind::object: {
      json::object o;
      for (const Node& m : n) o[m.name()] = to_value(m);
      return o;
    }
  }
  return nullptr;
}

void expect_like_boost(cedar::json_tree::Tree& tree, const std::string& text) {
  json::parse_options opts;
  opts.max_depth = 16;
  boost::system::error_code want_ec, ec;
  json::value want = json::parse(text, want_ec, {}, opts);
  const Node* root = tree.parse(text, ec);
  ASSERT_EQ(root == nullptr, bool(want_ec)) << text;
  if (want_ec) {
    EXPECT_EQ(ec.message(), want_ec.message()) << text;
    return;
  }
  json::value got = to_value(*root);
  EXPECT_TRUE(fuzz_json::same(got, want))
      << text << "\n got " << json::serialize(got) << "\nwant " << json::serialize(want);
}

TEST(CedarJsonTree, ReadsWhatBoostReads) {
  const std::string long_escaped = "\"" + std::string(5000, 'a') + "\\n" + std::string(5000, 'b') + "\"";
  const std::string cases[] = {
      // Plain forms.
      R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}, "": "", "f": [], "g": {}})",
      " \t\r\n[ -12 , 0 , 123456789012345678 , -123456789012345678 ] \n",
      R"("just a string")",
      "7",
      "true",
      "null",
      R"({"a\"b": "c\\d\/e\b\f\n\r\t", "policy": "permit(principal == User::\"a\");"})",
      // Left to the full parser: escapes, UTF-8, big and non-integral numbers.
      R"({"q\"uote": "tab\there", "u": "\u00e9\ud83d\ude00", "raw": "é😀"})",
      "{" + long_escaped + ": " + long_escaped + "}",
      "[1234567890123456789, 9223372036854775807, 9223372036854775808, 18446744073709551615, 18446744073709551616]",
      "[-9223372036854775808, -9223372036854775809, 1.5, -0, 0.0, 1e3, 1E-2, -0.5]",
      // A repeated name: its last value in its first place.
      R"({"a": 1, "b": 2, "a": {"x": 3}, "a": null})",
      // Deep, but within the limit; then past it.
      std::string(15, '[') + std::string(15, ']'),
      std::string(17, '[') + std::string(17, ']'),
      // Errors.
      "",
      " ",
      "{",
      "[1,]",
      R"({"a" 1})",
      R"({"a": 1,})",
      "tru",
      "nul",
      "1 2",
      "{} x",
      "01",
      "-",
      "1.",
      "+1",
      "\"\x01\"",
      "\"\xff\"",
      "\"abc",
      R"("\x")",
      "[1 2]",
      R"({1: 2})",
      "[/* c */ 1]",
  };
  cedar::json_tree::Tree tree(16);
  for (const auto& text : cases) expect_like_boost(tree, text);
  // The same tree again, after documents large and small.
  std::string big = "[";
  for (int i = 0; i < 70000; ++i) big += R"({"k": "v"},)";
  big += "0]";
  expect_like_boost(tree, big);
  for (const auto& text : cases) expect_like_boost(tree, text);
}

TEST(CedarJsonTree, PlainStringsPointIntoTheTextAndFindTakesTheLast) {
  // Escaped strings are copied out of the parser's buffer; plain ones point
  // into the text.
  cedar::json_tree::Tree tree(16);
  boost::system::error_code ec;
  const std::string text = R"({"plain": "abc", "esc\u0041ped": "x\ty", "n": 1, "n": 2})";
  const Node* root = tree.parse(text, ec);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->find("plain")->str().data(), text.data() + text.find("abc"));
  ASSERT_TRUE(root->find("escAped"));
  EXPECT_EQ(root->find("escAped")->str(), "x\ty");
  EXPECT_EQ(root->find("n")->i, 2);
  EXPECT_EQ(root->find("missing"), nullptr);
  EXPECT_EQ(root->find("plain")->find("x"), nullptr);
}

}  // namespace
