// One inbound local-socket line: trim, parse, subscription frames and the
// "_client_id" added to objects. Besides "no crash", checks that the action
// agrees with what the line is:
// - not UTF-8 <=> NotUtf8; blank after trimming <=> Skip;
// - a subscription frame is an object with string type "subscribe" or
//   "unsubscribe" and a string topic;
// - a forwarded object parses back as the same object, members in the same
//   order, with "_client_id" set to the client's id (a new member last); any
//   other value parses back as itself;
// - what goes on is compact (no white space between tokens) and keeps the
//   numbers as the client wrote them.
//
// Input: the first byte picks the client id.
#include "check.hpp"

#include "drivers/local_socket/lines.hpp"
#include "text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace ls = kestrel::local_socket;

const std::string kClientIds[] = {
    "c-1f3a", "", "with \"quotes\" and \\ backslash", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\n\t\x01",
};

json::value parse_deep(std::string_view text, boost::system::error_code& ec) {
  json::parse_options opts;
  opts.max_depth = 4096;
  return json::parse(text, ec, {}, opts);
}

// The number tokens of JSON text, as written.
std::vector<std::string_view> numbers(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t b = i;
      while (i < s.size() && std::strchr("+-.eE0123456789", s[i])) ++i;
      out.push_back(s.substr(b, i - b));
    } else {
      ++i;
    }
  }
  return out;
}

bool compact(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      for (++i; s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r') {
      return false;
    }
  }
  return true;
}

bool subsequence(const std::vector<std::string_view>& part, const std::vector<std::string_view>& whole) {
  std::size_t k = 0;
  for (auto w : whole)
    if (k < part.size() && part[k] == w) ++k;
  return k == part.size();
}

// Equal values, members in the same order. Boost.JSON's reading of a number
// depends on what follows it in the buffer, so doubles may differ in the last
// digits between two readings of the same text, and out-of-range exponents
// read as infinity or NaN ("0e400"); the number tokens are checked as text.
bool same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || !std::isfinite(x) || !std::isfinite(y) || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& id = kClientIds[data[0] % std::size(kClientIds)];
  std::string_view raw = fuzz_bytes(data + 1, size - 1);

  ls::LineAction action = ls::classify_line(raw, id);

  bool utf8 = kestrel::text::valid_utf8(raw);
  FUZZ_CHECK(utf8 == !std::holds_alternative<ls::line::NotUtf8>(action), "utf8=%d index=%zu", utf8,
             action.index());
  if (!utf8) return 0;
  std::string_view trimmed = kestrel::text::trim(raw);
  FUZZ_CHECK(trimmed.empty() == std::holds_alternative<ls::line::Skip>(action), "index=%zu", action.index());
  if (trimmed.empty()) return 0;

  boost::system::error_code ec;
  json::value original = parse_deep(trimmed, ec);
  FUZZ_CHECK(bool(ec) == std::holds_alternative<ls::line::InvalidJson>(action), "ec=%s index=%zu",
             ec.message().c_str(), action.index());
  if (ec) return 0;

  if (auto* f = std::get_if<ls::line::Frame>(&action)) {
    const json::object* o = original.if_object();
    FUZZ_CHECK(o && o->contains("topic") && (*o).at("topic").is_string(), "frame without a topic");
    const json::value& type = o->at("type");
    const std::string topic(o->at("topic").get_string());
    if (auto* s = std::get_if<ls::Subscribe>(&f->frame)) {
      FUZZ_CHECK(type == "subscribe" && s->topic == topic, "subscribe");
    } else {
      FUZZ_CHECK(type == "unsubscribe" && std::get<ls::Unsubscribe>(f->frame).topic == topic, "unsubscribe");
    }
    return 0;
  }

  const auto* fwd = std::get_if<ls::line::Forward>(&action);
  FUZZ_CHECK(fwd, "parsed line not forwarded (index=%zu)", action.index());
  FUZZ_CHECK(compact(fwd->json), "not compact: %s", fwd->json.c_str());
  json::value back = parse_deep(fwd->json, ec);
  FUZZ_CHECK(!ec, "forwarded text does not parse: %s", ec.message().c_str());
  FUZZ_CHECK(subsequence(numbers(fwd->json), numbers(trimmed)), "numbers rewritten: %s", fwd->json.c_str());
  if (json::object* o = original.if_object()) {
    FUZZ_CHECK(!(o->contains("type") && o->contains("topic") && o->at("topic").is_string() &&
                 (o->at("type") == "subscribe" || o->at("type") == "unsubscribe")),
               "subscription frame forwarded");
    FUZZ_CHECK(back.is_object(), "forwarded object is not an object");
    (*o)["_client_id"] = id;
  } else {
    FUZZ_CHECK(numbers(fwd->json) == numbers(trimmed), "numbers rewritten: %s", fwd->json.c_str());
  }
  FUZZ_CHECK(same(back, original), "forwarded %s, expected %s", fwd->json.c_str(), json::serialize(original).c_str());
  return 0;
}
