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
#include "json_check.hpp"

#include "drivers/local_socket/lines.hpp"
#include "text.hpp"

#include <boost/json.hpp>

#include <string>

namespace {

namespace json = boost::json;
namespace ls = kestrel::local_socket;
using fuzz_json::compact;
using fuzz_json::numbers;
using fuzz_json::parse_deep;
using fuzz_json::same;
using fuzz_json::subsequence;

const std::string kClientIds[] = {
    "c-1f3a", "", "with \"quotes\" and \\ backslash", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\n\t\x01",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& id = kClientIds[data[0] % std::size(kClientIds)];
  std::string_view raw = fuzz_bytes(data + 1, size - 1);

  ls::LineAction action = ls::classify_line(raw, id);

  bool utf8 = kestrel::text::valid_utf8(raw);
  FUZZ_CHECK(utf8 == !std::holds_alternative<ls::line::NotUtf8>(action), "utf8=%d index=%zu", utf8, action.index());
  if (!utf8) return 0;
  std::string_view trimmed = kestrel::text::trim(raw);
  FUZZ_CHECK(trimmed.empty() == std::holds_alternative<ls::line::Skip>(action), "index=%zu", action.index());
  if (trimmed.empty()) return 0;

  boost::system::error_code ec;
  json::value original = parse_deep(trimmed, ec);
  FUZZ_CHECK(bool(ec) == std::holds_alternative<ls::line::InvalidJson>(action), "ec=%s index=%zu", ec.message().c_str(),
             action.index());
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
