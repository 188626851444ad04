// The streaming summaries against the tree-based ones they replace: the same
// text for every frame, valid or not, and for every value built in code.
#include "payload_summary.hpp"
#include "tree_summary.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

std::string rep(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += unit;
  return out;
}

// The depth is raised because Boost.JSON stops at 32 levels by default, and frames here nest up to
// 1000. At 1001 the result is nullopt, as for any other text that fails to parse.
std::optional<json::value> parse(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 1000;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

// Both summaries of the frame, and of its parsed value given as a payload.
void expect_same(const std::string& frame, const std::string& name) {
  // A failed ASSERT leaves this helper but not the calling test, which has to ask HasFatalFailure
  // if it wants to stop.
  ASSERT_EQ(kestrel::describe_large_envelope(frame), kestrel::tree_summary::describe_large_envelope(frame))
      << name << ": " << frame.substr(0, 2000);
  // A frame that does not parse has no value to compare, so only the envelope summaries are
  // checked for it.
  if (auto v = parse(frame)) {
    ASSERT_EQ(kestrel::describe_large_payload("t", std::nullopt, *v),
              kestrel::tree_summary::describe_large_payload("t", std::nullopt, *v))
        << name << ": " << frame.substr(0, 2000);
  }
}

TEST(PayloadSummaryAgainstTree, TrickyFrames) {
  // Long enough to outweigh the other members of its frame, which decides where the walk goes.
  const std::string big = rep("x", 300);
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A repeated key keeps its first place and its last value: in the
      // envelope, in the fields, in the walk and in samples.
      {"payload_repeated", R"({"payload":")" + big + R"(","type":"a","payload":[1,2],"type":7,"topic":"t"})"},
      {"type_string_then_other", R"({"type":"a","type":null,"topic":"x","topic":"y","payload":1})"},
      {"payload_type_repeated", R"({"payload":{"result_type":"R","result_type":5,"request_type":"Q","a":1}})"},
      {"repeat_shrinks_the_leader", R"({"a":")" + big + R"(","b":")" + rep("y", 200) + R"(","a":1})"},
      {"repeat_grows_a_member", R"({"a":1,"b":")" + rep("y", 200) + R"(","a":")" + big + R"("})"},
      {"repeat_inside_changes_sizes", R"([{"k":")" + big + R"(","k":0},")" + rep("z", 40) + R"("])"},
      {"repeat_in_sample_region", R"({"a":")" + big + R"(","b":1,"c":2,"a":3})"},
      {"escaped_key_repeats_plain", R"({"a":")" + big + R"(","\u0061":1,"b":2})"},
      {"many_members_repeat",
       [] {
         std::string s = "{";
         // Members m0 to m59, each with its own number. Then m3 comes again with 500 characters
         // and m0 with "zz", so the largest member sits in fourth place although its value is read
         // last.
         for (int k = 0; k < 60; ++k) s += "\"m" + std::to_string(k) + "\":" + std::to_string(k) + ",";
         return s + R"("m3":")" + rep("q", 500) + R"(","m0":"zz"})";
       }()},
      {"many_members_repeat_early_short",
       [] {
         std::string s = R"({"first":")" + rep("w", 400) + "\"";
         // The values grow from 0 to 49 characters while "first" leads with 400. The final
         // "first":0 takes that lead away, and k49 becomes the largest after the fact.
         for (int k = 0; k < 50; ++k) s += ",\"k" + std::to_string(k) + "\":\"" + rep("v", k) + "\"";
         return s + R"(,"first":0})";
       }()},
      // Escapes, controls and white space in keys, values and samples.
      {"escapes_in_sample", R"({"p":["a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f",")" + big + R"("]})"},
      {"unicode_white_space", "{\"s\":\"\u00a0 a\u2028\u2029b\u3000\u0085 \\n\\t c" + big + "\"}"},
      {"controls_in_keys", R"({"k\r\n":")" + big + R"(","\u0000":1,"\u2028":2})"},
      {"surrogate_pair", R"({"e":"\ud83d\ude00)" + big + R"("})"},
      {"cut_on_space", R"({"s":")" + rep("x", 159) + "   y" + big + R"("})"},
      {"sample_folds_across_members", R"([" a ", "  ", " b", "", " "])"},
      {"spaces_only_members", R"({"a":"   ","b":"\t","c":[" ",[" "]],"d":")" + big + R"("})"},
      // Numbers as the writer writes them.
      {"numbers", R"({"n":[12.5,-0,-0.0,1e400,-1e400,18446744073709551615,-9223372036854775808,0.1,1E-7,)"
                  R"(123456789012345678901234567890]})"},
      {"number_payload", R"({"payload":-12.5e-3})"},
      // JSON text in strings, nested.
      {"json_in_json_in_string",
       R"({"o":1,"inner":"{\"k\":\"[1, \\\"{\\\\\\\"z\\\\\\\": )" + rep("9", 200) + R"(}\\\"]\",\"j\":2}"})"},
      {"json_in_string_repeats", R"({"inner":"{\"a\":\")" + big + R"(\",\"a\":1,\"b\":[2]}"})"},
      {"json_string_scalar", R"({"s":"  123  "})"},
      {"json_string_bad", R"({"s":"[1,2"})"},
      {"json_string_trailing", R"({"s":"[1] x"})"},
      {"json_string_deep", R"({"s":")" + rep("[", 1001) + rep("]", 1001) + R"("})"},
      {"root_string_document", R"("{\"a\":[1,2,3,4,5]}")"},
      {"chain_of_nine", R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":")" + big + R"("}}}}}}}}})"},
      // Frames the reader refuses.
      {"bad_utf8", "{\"a\":\"\xC3\"}"},
      {"lone_surrogate", R"({"a":"\ud800"})"},
      {"trailing_comma", R"({"a":1,})"},
      {"comment", R"({"a":1}/**/)"},
      {"deep_1000", rep("[", 1000) + rep("]", 1000)},
      {"deep_1001", rep("[", 1001) + rep("]", 1001)},
      {"white_space_around", " \r\n\t{\"payload\" : [ 1 , {\"a\" : \"b\" } ] }\n "},
      {"empty_containers", R"({"payload":{"a":{},"b":[],"c":""}})"},
  };
  for (const auto& [name, frame] : cases) expect_same(frame, name);
}

// The reader hands long strings with escapes over in pieces; a UTF-8
// sequence or an escape can fall on either side of a cut.
TEST(PayloadSummaryAgainstTree, StringsReadInPieces) {
  // Each \n is two bytes in the frame but one when decoded, so pad is the decoded offset at which
  // the tail starts. With 254, the first three-byte character covers decoded bytes 254 to 256, and
  // a cut after 256 bytes would split it; 4094 does the same around 4096.
  for (std::size_t pad : {240, 250, 254, 255, 256, 4080, 4090, 4093, 4094, 4095, 4096, 4097}) {
    // One unit is 10 bytes in the frame and 9 decoded: a three-byte character, an escape, a
    // four-byte character and a space. Since 9 shares no factor with powers of two, later cuts
    // fall at changing places within a unit.
    std::string tail = rep("\xE8\xAA\x9E\\n\xF0\x9F\x98\x80 ", 60);
    std::string content = rep("\\n", pad) + tail;
    expect_same("{\"payload\":\"" + content + "\"}", "root string " + std::to_string(pad));
    // Plain spaces take one byte both in the frame and decoded, so here the first escape comes
    // only after the padding.
    expect_same("{\"payload\":[\"" + rep(" ", pad) + "\\t" + tail + "\"]}", "element " + std::to_string(pad));
    // The same content as a value and as a key, since keys can also be handed over in pieces.
    expect_same("{\"type\":\"" + content + "\",\"" + content + "\":1}", "key " + std::to_string(pad));
  }
}

TEST(PayloadSummaryAgainstTree, ValuesBuiltInCode) {
  // Strings built in code may hold malformed UTF-8, which no frame can.
  json::object o;
  // 0xFF is never valid, and 0xC3 opens a two-byte sequence that the end of the string cuts off.
  o["bad"] = "a\xFF\xC3";
  // Sequences broken in three ways: the last byte missing, a line break in place of the second
  // byte, and a four-byte character cut in half after a long run.
  o["split"] = json::array{"\xE8\xAA", "\xC3\n", std::string(200, 'x') + "\xF0\x9F"};
  // 0xE2 0x80 is how U+2028, a white space character, begins, but a "y" follows instead of the
  // third byte.
  o["big"] = std::string(300, ' ') + "\xE2\x80" + std::string(300, 'y');
  json::value v = o;
  EXPECT_EQ(kestrel::describe_large_payload("t", "p", v), kestrel::tree_summary::describe_large_payload("t", "p", v));
  // Each member again as a payload of its own, so that the malformed strings are also tried at the
  // root.
  for (const auto& kv : o) {
    EXPECT_EQ(kestrel::describe_large_payload(std::nullopt, "p", kv.value()),
              kestrel::tree_summary::describe_large_payload(std::nullopt, "p", kv.value()))
        << kv.key();
  }

  // The walk from a size and depth other than the value's own.
  const json::value walked = *parse(R"({"a":[["abc"]],"b":"{\"c\":[1,2]}","d":"xxxx"})");
  // The text of walked is 46 bytes long, which is none of these sizes. Both walks have to take the
  // given size and depth as they are, including a size of 0 and one larger than the value.
  for (std::uint64_t size : {0, 5, 11, 30, 1000}) {
    for (int depth : {0, 3, 7, 8, 9}) {
      // Fresh vectors for each pair, since the walks report their path through them.
      std::vector<std::string> got, want;
      auto g = kestrel::detail::walk_hot_path(walked, size, depth, got);
      auto w = kestrel::tree_summary::walk_hot_path(walked, size, depth, want);
      EXPECT_EQ(got, want) << size << " " << depth;
      EXPECT_EQ(g.size, w.size) << size << " " << depth;
      EXPECT_EQ(g.sample, w.sample) << size << " " << depth;
    }
  }
}

// Random frames: few distinct keys (so they repeat), members that dominate
// their parent, strings holding JSON text, escapes and white space of every
// kind, then the same frames cut short or with one byte changed.
class FrameWriter {
 public:
  // The same seed repeats the same frames with a given standard library; the distributions may
  // differ between libraries. A frame depends on all draws before it, so number n can't be
  // produced alone.
  explicit FrameWriter(unsigned seed) : rng_(seed) {}

  std::string frame() {
    out_.clear();
    // One frame in five is a bare value rather than an envelope, and three of four of those are
    // heavy.
    if (pick(5) == 0) {
      value(0, pick(4) != 0);
    } else {
      out_ += '{';
      // Zero to four members with four names to draw from. Four members get four different names
      // in only 24 of 256 draws, so repeated keys are common.
      std::size_t n = pick(5);
      // A result of n matches no member, which leaves the envelope without a heavy one.
      std::size_t heavy_at = pick(n + 1);
      for (std::size_t k = 0; k < n; ++k) {
        if (k) out_ += ',';
        space();
        static const char* const names[] = {"type", "topic", "payload", "other"};
        out_ += '"';
        out_ += names[pick(4)];
        out_ += "\":";
        space();
        value(1, k == heavy_at);
      }
      out_ += '}';
    }
    return out_;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void space() {
    // The empty string is listed three times, so half of the gaps have no white space.
    static const char* const spaces[] = {"", "", "", " ", "\n\t", "\r\n  "};
    out_ += spaces[pick(6)];
  }

  // A heavy value holds most of the bytes of its parent, so walks go deep.
  void value(int depth, bool heavy = false) {
    // A heavy value draws 3 to 9, which leaves out null, booleans and numbers, as they are too
    // short to dominate. A light value deeper than 5 draws 0 to 5 and so is never a container or
    // JSON text; this keeps the nesting bounded once heaviness stops.
    std::size_t kind = heavy ? 3 + pick(7) : depth > 5 ? pick(6) : pick(10);
    switch (kind) {
      case 0:
        out_ += "null";
        break;
      case 1:
        out_ += pick(2) ? "true" : "false";
        break;
      case 2: {
        // Spellings that may not survive reading and writing: 1e400 is beyond a double,
        // 123456789012345678901 is beyond 64 bits, and "1.0e0" has a shorter form. The two
        // integers before the last are the ends of the unsigned and signed 64-bit ranges.
        static const char* const numbers[] = {"0",
                                              "-0",
                                              "7",
                                              "-42",
                                              "12.5",
                                              "1e400",
                                              "-0.0",
                                              "3E-7",
                                              "1e2",
                                              "0.1",
                                              "99999",
                                              "1.0e0",
                                              "18446744073709551615",
                                              "-9223372036854775808",
                                              "123456789012345678901"};
        out_ += numbers[pick(std::size(numbers))];
        break;
      }
      case 3:
      case 4:
      case 5:
        string(heavy);
        break;
      case 6:
        json_string(depth, heavy);
        break;
      case 7:
      case 8:
        container(depth, true, heavy);
        break;
      default:
        container(depth, false, heavy);
        break;
    }
  }

  void string(bool heavy) {
    // Each piece is a complete escape or a complete UTF-8 character, so any sequence of them is
    // valid in a JSON string. The surrogate pair is a single piece for that reason. Several
    // characters, such as U+2028 and U+00A0, appear both raw and escaped.
    static const char* const pieces[] = {"a",
                                         "b",
                                         " ",
                                         "  ",
                                         "\\n",
                                         "\\t",
                                         "\\u0001",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\u0061",
                                         "\xC3\xA9",
                                         "\xE8\xAA\x9E",
                                         "\xE2\x80\xA8",
                                         "\xC2\xA0",
                                         "\\ud83d\\ude00",
                                         "\xF0\x9F\x98\x80",
                                         "\\u00A0",
                                         "\\u2029",
                                         "\\u0085",
                                         "x"};
    out_ += '"';
    // 60 to 209 pieces when heavy, otherwise 0 to 7.
    std::size_t n = heavy ? 60 + pick(150) : pick(8);
    for (std::size_t k = 0; k < n; ++k) out_ += pieces[pick(std::size(pieces))];
    out_ += '"';
  }

  // A string holding the text of another value (sometimes not quite JSON).
  void json_string(int depth, bool heavy) {
    // The inner value is written by the same methods, which append to out_, so the text so far is
    // set aside and put back afterwards. The copy is local, which lets a JSON string hold another
    // one.
    std::string saved = std::move(out_);
    // A moved-from string has no promised content, so it is cleared before use.
    out_.clear();
    value(depth + 1, heavy);
    // One in eight gets trailing text that makes the inner document invalid; it must then be
    // treated as an ordinary string by both summaries.
    if (pick(8) == 0) out_ += pick(2) ? " x" : "]";
    std::string inner = std::move(out_);
    out_ = std::move(saved);
    out_ += '"';
    for (char c : inner) {
      // Adds only the backslash; the quote or backslash itself follows through the last branch
      // below. An inner \n escape thus becomes \\n, and each further level of nesting escapes the
      // backslashes again.
      if (c == '"' || c == '\\') out_ += '\\';
      // Raw line breaks and tabs come from space() and are not allowed inside a JSON string, so
      // they are written as escapes.
      if (c == '\n')
        out_ += "\\n";
      else if (c == '\r')
        out_ += "\\r";
      else if (c == '\t')
        out_ += "\\t";
      else
        out_ += c;
    }
    out_ += '"';
  }

  void container(int depth, bool object, bool heavy) {
    static const char* const keys[] = {"a",          "b",    "c", "\\u0061",  "type",    "result_type", "request_type",
                                       "event_type", "k\\n", "",  "\xC3\xA9", "payload", "zz"};
    out_ += object ? '{' : '[';
    // A quarter of the heavy containers are large, with 9 to 48 members; the others have 1 to 4.
    // Light ones have 0 to 3.
    std::size_t n = heavy ? (pick(4) == 0 ? 9 + pick(40) : 1 + pick(4)) : pick(4);
    // Overrides the count even for heavy containers, so deep levels hold at most one member and
    // frames don't explode in size.
    if (depth > 6) n = pick(2);
    // At most one heavy member, and not always: then the walk stops here.
    std::size_t heavy_at = heavy && n && pick(8) ? pick(n) : n;
    // If heavy_at equals n, no member is heavy. The test of n before pick(n) matters because pick
    // can't take 0.
    for (std::size_t k = 0; k < n; ++k) {
      if (k) out_ += ',';
      space();
      if (object) {
        out_ += '"';
        // Large objects take two of three keys from m0 to m59, so they have many distinct members
        // and still some repeats.
        out_ += n > 12 && pick(3) ? "m" + std::to_string(pick(60)) : keys[pick(std::size(keys))];
        out_ += '"';
        space();
        out_ += ':';
        space();
      }
      // From depth 12 on no member is heavy, which ends the chain of containers that ignore the
      // limit for light values.
      value(depth + 1, k == heavy_at && depth < 12);
      space();
    }
    out_ += object ? '}' : ']';
  }

  std::mt19937 rng_;
  // The frame under construction, shared by all the writing methods, which append to it and return
  // nothing.
  std::string out_;
};

TEST(PayloadSummaryAgainstTree, RandomFrames) {
  FrameWriter writer(20261228);
  // A generator of its own, so that the choice of cuts and changes does not alter which frames are
  // written.
  std::mt19937 rng(7);
  for (int n = 0; n < 4000; ++n) {
    std::string frame = writer.frame();
    expect_same(frame, "frame " + std::to_string(n));
    // With an empty frame, size() - 1 below would wrap and give an index out of range.
    if (frame.empty()) continue;
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, frame.size() - 1)(rng);
    // at is less than the size, so at least the last byte is lost; 0 gives an empty frame, which
    // is worth comparing too.
    expect_same(frame.substr(0, at), "cut " + std::to_string(n));
    std::string changed = frame;
    // Mostly characters with a meaning in JSON, plus 0x80 and 0xC3, which break UTF-8 in most
    // places.
    static const char bytes[] = "\"\\{}[],: 0a\x80\xC3";
    // sizeof counts the closing null, so the last usable index is sizeof - 2: 12 for these 13
    // bytes. The byte drawn may equal the old one, and then the frame stays as it was.
    changed[at] = bytes[std::uniform_int_distribution<std::size_t>(0, sizeof bytes - 2)(rng)];
    expect_same(changed, "changed " + std::to_string(n));
    // Stops at the first difference instead of reporting it again for thousands of later frames.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
