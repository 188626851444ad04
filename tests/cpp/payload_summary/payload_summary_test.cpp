/*
 * Compares the one-line summaries of large JSON payloads with exact expected text, byte counts
 * included. Tables of cases go through describe_large_envelope, which takes raw frame text, and
 * describe_large_payload, which takes a parsed value. What whole lines cannot show is tested lower
 * down: walk_hot_path with chosen sizes and depths, then format_bytes and serialized_len. The
 * tests share only constants and small helpers, so their order does not matter.
 */
#include "payload_summary.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace json = boost::json;
using kestrel::describe_large_envelope;
using kestrel::describe_large_payload;
using kestrel::format_bytes;
using kestrel::serialized_len;

namespace {

std::string rep(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += unit;
  return out;
}

const std::string kEllipsis = "\u2026";

// Throws on malformed text, so a mistyped payload in a table ends the test with an exception
// instead of a mismatch.
json::value parse(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 1000;
  return json::parse(text, {}, opts);
}

std::string nested_arrays(std::size_t depth) { return rep("[", depth) + rep("]", depth); }

// Frame text in, whole appended text out.
struct EnvelopeCase {
  const char* name;
  std::string frame;
  // Empty when the frame must be refused; otherwise it starts with the " | " separator, which
  // describe_large_payload leaves out.
  std::string expected;
};

// Text that is not exactly one JSON document yields an empty string, but white space around the
// document is accepted. In deep_frame the payload is 200 bytes, and eight steps of 2 bytes leave
// 184: 92 opening and 92 closing brackets, of which the 160-character sample keeps 92 and 68.
TEST(PayloadSummary, Envelopes) {
  const std::vector<EnvelopeCase> cases = {
      {"not_json", "payload: [1,2,3]", ""},
      {"trailing_text", R"({"payload":[1,2,3]} x)", ""},
      {"two_documents", R"({"payload":1} {"payload":2})", ""},
      {"empty", "", ""},
      {"payload_array", R"({"payload":[1,2,3]})",
       " | type=<unknown>, payload_type=<unknown>, topic=<none>, "
       "fields=[<array of 3 items>], biggest=<root> (7B), sample=[1,2,3]"},
      {"frame_is_array", " \n[1,2,3]\t ",
       " | type=<unknown>, payload_type=<unknown>, topic=<none>, "
       "fields=[<array of 3 items>], biggest=<root> (7B), sample=[1,2,3]"},
      {"null_payload", R"({"type":"t","topic":"x","payload":null})",
       " | type=t, payload_type=<unknown>, topic=x, fields=[<null>], biggest=<root> (4B), "
       "sample=null"},
      {"type_topic_not_strings", R"({"type":5,"topic":["a"],"payload":true})",
       " | type=<unknown>, payload_type=<unknown>, topic=<none>, fields=[<bool>], "
       "biggest=<root> (4B), sample=true"},
      {"no_payload_member_whole_document", R"({"type":"t","n":1})",
       R"( | type=t, payload_type=<unknown>, topic=<none>, fields=[type=3B, n=1B], )"
       R"(biggest=<root> (18B), sample={"type":"t","n":1})"},
      // Deeper than the reader's default limit of 32: still summarised. Every
      // level holds all but 2 bytes of its parent, so the walk takes 8 steps.
      {"deep_frame", R"({"type":"d","payload":)" + nested_arrays(100) + "}",
       " | type=d, payload_type=<unknown>, topic=<none>, fields=[<array of 1 items>], "
       "biggest=[0][0][0][0][0][0][0][0] (184B), sample=" +
           rep("[", 92) + rep("]", 68) + kEllipsis},
      // Beyond any real frame: refused rather than risking the stack.
      {"absurdly_deep_frame", nested_arrays(100000), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_large_envelope(c.frame), c.expected) << c.name;
  }
}

// Payload JSON text in, summary out (type and topic as given).
struct PayloadCase {
  const char* name;
  std::optional<std::string> type;
  std::optional<std::string> topic;
  std::string payload;
  std::string expected;
};

// Fields are sorted by size, largest first, then by key. The walk enters the largest child while
// that child is at least half of its parent. A string holding an object or array is parsed, and
// the parsed size becomes the new parent: in json_in_string the string takes 50 bytes but its
// compact value 34, so k with 22 bytes is followed although 22 is under half of 50.
TEST(PayloadSummary, Payloads) {
  // Six members, 35 bytes with their commas. Two more keys make eight, so five are listed and
  // three counted as more, and no member reaches half of the whole.
  const std::string digits = R"("a":1,"b":2,"c":3,"d":4,"e":5,"f":6)";
  // In chain_longer_than_eight the walk ends at g, whose 214 bytes are 202 for the quoted string
  // plus 6 for each of the two objects around it.
  const std::vector<PayloadCase> cases = {
      {"event_with_big_string", "event", "flows", R"({"event_type":"NodeUpdated","data":")" + rep("x", 300) + R"("})",
       "type=event, payload_type=NodeUpdated, topic=flows, fields=[data=302B, event_type=13B], "
       "biggest=data (302B), sample=" +
           rep("x", 160) + kEllipsis},
      {"result_type_first_and_five_fields", std::nullopt, std::nullopt,
       R"({"result_type":"R","request_type":"Q",)" + digits + "}",
       "type=<unknown>, payload_type=R, topic=<none>, "
       "fields=[request_type=3B, result_type=3B, a=1B, b=1B, c=1B, (+3 more)], "
       R"(biggest=<root> (74B), sample={"result_type":"R","request_type":"Q",)" +
           digits + "}"},
      {"non_string_result_type_passed_over", std::nullopt, std::nullopt,
       R"({"result_type":1,"request_type":"Q",)" + digits + "}",
       "type=<unknown>, payload_type=Q, topic=<none>, "
       "fields=[request_type=3B, a=1B, b=1B, c=1B, d=1B, (+3 more)], "
       R"(biggest=<root> (72B), sample={"result_type":1,"request_type":"Q",)" +
           digits + "}"},
      {"event_type_last", "t", "p", R"({"result_type":[],"request_type":{},"event_type":"E"})",
       "type=t, payload_type=E, topic=p, fields=[event_type=3B, request_type=2B, result_type=2B], "
       R"(biggest=<root> (53B), sample={"result_type":[],"request_type":{},"event_type":"E"})"},
      {"key_prefix_sorts_first", "t", "p", R"({"ab":1,"a":2,"b":"x"})",
       "type=t, payload_type=<unknown>, topic=p, fields=[b=3B, a=1B, ab=1B], "
       R"(biggest=<root> (22B), sample={"ab":1,"a":2,"b":"x"})"},
      {"empty_object", "t", "p", "{}",
       "type=t, payload_type=<unknown>, topic=p, fields=[<empty object>], biggest=<root> (2B), "
       "sample={}"},
      {"number_payload", "t", "p", "12.5",
       "type=t, payload_type=<unknown>, topic=p, fields=[<number>], biggest=<root> (6B), "
       "sample=1.25E1"},
      // {"a":<12 bytes>,"b":1} is 24 bytes: a is exactly half and is followed.
      {"exactly_half_descends", "t", "p", R"({"a":"xxxxxxxxxx","b":1})",
       "type=t, payload_type=<unknown>, topic=p, fields=[a=12B, b=1B], biggest=a (12B), "
       "sample=xxxxxxxxxx"},
      {"one_byte_under_half_stays", "t", "p", R"({"a":"xxxxxxxxx","b":1})",
       "type=t, payload_type=<unknown>, topic=p, fields=[a=11B, b=1B], biggest=<root> (23B), "
       R"(sample={"a":"xxxxxxxxx","b":1})"},
      // Sizes below "(json)" are those of the parsed value written compactly.
      {"json_in_string", "t", "p", R"({"o":1,"inner":"{ \"k\" :  \"vvvvvvvvvvvvvvvvvvvv\" , \"z\": 1 }"})",
       "type=t, payload_type=<unknown>, topic=p, fields=[inner=50B, o=1B], "
       "biggest=inner.(json).k (22B), sample=vvvvvvvvvvvvvvvvvvvv"},
      {"json_in_string_stops_at_parsed", "t", "p", R"({"inner":"[1,    2,    3]"})",
       "type=t, payload_type=<unknown>, topic=p, fields=[inner=17B], "
       "biggest=inner.(json) (7B), sample=[1,2,3]"},
      {"array_index_segments", "t", "p", R"([1,"{\"k\":\"wwwwwwwwww\"}"])",
       "type=t, payload_type=<unknown>, topic=p, fields=[<array of 2 items>], "
       "biggest=[1].(json).k (12B), sample=wwwwwwwwww"},
      {"string_holding_number", "t", "p", R"({"s":"123456789"})",
       "type=t, payload_type=<unknown>, topic=p, fields=[s=11B], biggest=s (11B), "
       "sample=123456789"},
      {"string_holding_json_string", "t", "p", R"({"s":"\"hello  world\""})",
       "type=t, payload_type=<unknown>, topic=p, fields=[s=18B], biggest=s (18B), "
       "sample=\"hello world\""},
      // Nine dominant levels: the walk stops after eight, "(json)" included.
      {"chain_longer_than_eight", "t", "p",
       R"({"a":{"b":"{\"c\":{\"d\":{\"e\":{\"f\":{\"g\":{\"h\":{\"i\":\")" + rep("z", 200) + R"(\"}}}}}}}"}})",
       "type=t, payload_type=<unknown>, topic=p, fields=[a=268B], "
       "biggest=a.b.(json).c.d.e.f.g (214B), sample={\"h\":{\"i\":\"" +
           rep("z", 149) + kEllipsis},
      // Text from the frame is written verbatim, but control characters and
      // line separators are escaped so a frame cannot forge log lines.
      {"control_characters_escaped", "t\nERROR fake", "a\u2028b", R"({"k\r\n":"vvvvvvvvvv"})",
       "type=t\\u000aERROR fake, payload_type=<unknown>, topic=a\\u2028b, "
       "fields=[k\\u000d\\u000a=12B], biggest=k\\u000d\\u000a (12B), sample=vvvvvvvvvv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_large_payload(c.type, c.topic, parse(c.payload)), c.expected) << c.name;
  }
}

// Sample of a leaf that is a plain string (not JSON text).
std::string sample_of(const std::string& leaf) {
  // Building the value directly skips the JSON reader, which lets a case hold malformed UTF-8. The
  // fixed type and topic cannot contain the marker searched for next.
  std::string line = describe_large_payload("t", "p", json::value(leaf));
  auto at = line.find(", sample=");
  // The marker is 9 characters long. A line without it gives a text that no case expects.
  return at == std::string::npos ? "<missing>" : line.substr(at + 9);
}

// The limit of 160 counts characters after folding and trimming, and the ellipsis comes on top.
// Blanks after 160 letters are not further text, so nothing is cut. With 159 letters, three blanks
// and y, the folded text has 161 characters: one blank stays as the 160th and y gives way to the
// ellipsis.
TEST(PayloadSummary, Samples) {
  const std::string cjk = "\xE8\xAA\x9E";  // U+8A9E, three bytes
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a \n\t b  ", "a b"},
      {"\u00A0x\u2003\u3000\u0085y\u2029\u202F\v\f\r", "x y"},
      {"a\u200Bb", "a\u200Bb"},  // zero-width space is not white space
      {rep("x", 160), rep("x", 160)},
      {rep("x", 160) + " \n ", rep("x", 160)},
      {rep("x", 161), rep("x", 160) + kEllipsis},
      {rep(" ", 5) + rep("x", 80) + rep(" ", 9) + rep("x", 79), rep("x", 80) + " " + rep("x", 79)},
      {rep("x", 159) + "   y", rep("x", 159) + " " + kEllipsis},
      {rep(cjk, 160), rep(cjk, 160)},
      {rep(cjk, 161), rep(cjk, 160) + kEllipsis},
      {"a\x1b[31mb", "a\\u001b[31mb"},
      // Malformed UTF-8 (only possible in values built in code) reads as U+FFFD.
      {"a\xFF\xC3", "a\uFFFD\uFFFD"},
  };
  for (const auto& [leaf, expected] : cases) {
    EXPECT_EQ(sample_of(leaf), expected) << leaf;
  }
  // Confirms that the uncut case above is 480 bytes long, so a limit counted in bytes would have
  // failed it.
  EXPECT_EQ(rep(cjk, 160).size(), 480u);
}

// The tie rule only shows when the size handed to the walk is not the
// value's own, so drive the walk directly.
TEST(PayloadSummary, WalkTiesGoToTheEarliestChild) {
  std::vector<std::string> path;
  // The value is really 23 bytes, and its 6-byte members are under half of that. Passing 12 makes
  // both exactly half, so the walk moves and has to choose between equals.
  auto hot = kestrel::detail::walk_hot_path(parse(R"({"a":"xxxx","b":"yyyy"})"), 12, 0, path);
  EXPECT_EQ(path, (std::vector<std::string>{"a"}));
  EXPECT_EQ(hot.size, 6u);
  EXPECT_EQ(hot.sample, "xxxx");

  path.clear();
  // Here 6 is passed for a 9-byte value, so both 3-byte arrays are exactly half. The walk then
  // stops, as 7 is 1 byte of 3.
  hot = kestrel::detail::walk_hot_path(parse(R"([[7],[8]])"), 6, 0, path);
  EXPECT_EQ(path, (std::vector<std::string>{"[0]"}));
  EXPECT_EQ(hot.size, 3u);
  EXPECT_EQ(hot.sample, "[7]");
}

// The third argument is the number of steps already used out of eight. Sizes fall by 2 bytes per
// bracket pair: 11, 9, 7, 5. From 0 the walk reaches the string, from 7 it has one step left, and
// at 8 it returns the size it was given.
TEST(PayloadSummary, WalkCountsStepsAlreadyTaken) {
  const json::value v = parse(R"([[["abc"]]])");
  std::vector<std::string> path;
  auto hot = kestrel::detail::walk_hot_path(v, 11, 0, path);
  EXPECT_EQ(path, (std::vector<std::string>{"[0]", "[0]", "[0]"}));
  EXPECT_EQ(hot.size, 5u);
  EXPECT_EQ(hot.sample, "abc");

  path.clear();
  hot = kestrel::detail::walk_hot_path(v, 11, 7, path);
  EXPECT_EQ(path, (std::vector<std::string>{"[0]"}));
  EXPECT_EQ(hot.size, 9u);
  EXPECT_EQ(hot.sample, R"([["abc"]])");

  path.clear();
  hot = kestrel::detail::walk_hot_path(v, 11, 8, path);
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(hot.size, 11u);
  EXPECT_EQ(hot.sample, R"([[["abc"]]])");
}

// The unit is chosen from the exact count, before rounding, which is why 1048575 prints as
// 1024.0KB and not 1.0MB. GB is the largest unit, so bigger counts just grow: 3 << 40 gives
// 3072.0GB.
TEST(PayloadSummary, FormatBytes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1280, "1.2KB"},  // 1.25 exactly: tie to even
      {1331, "1.3KB"},
      {1331 + 1024 * 2, "3.3KB"},
      {100001, "97.7KB"},
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741823, "1024.0MB"},
      {1073741824, "1.0GB"},
      {3ull << 40, "3072.0GB"},
      {UINT64_MAX, "17179869184.0GB"},
  };
  for (const auto& [n, expected] : cases) {
    EXPECT_EQ(format_bytes(n), expected) << n;
  }
}

TEST(PayloadSummary, SerializedLenIsCompactWriterLength) {
  // Escapes count as written; '/' and non-ASCII stay as they are.
  EXPECT_EQ(serialized_len(json::value("\xC3\xA9\n/\x01")), 13u);  // "é\n/\u0001"
  EXPECT_EQ(serialized_len(parse(" { \"a\" : [ 1 , true , null ] } ")), 19u);
  // Compared with the library's own writer and not with the source length, since numbers can be
  // respelled: 12.5 comes out as 1.25E1 in the payload cases.
  for (const char* text : {R"({"k":["x",{"y":-1.5e3}],"z":""})", "[]", "\"\"", "false"}) {
    json::value v = parse(text);
    EXPECT_EQ(serialized_len(v), json::serialize(v).size()) << text;
  }
}

}  // namespace
