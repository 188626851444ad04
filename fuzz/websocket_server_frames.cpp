// Inbound messages on one connection of the direct WebSocket server, taken
// through the steps its connection task takes for each: the UTF-8 check of a
// binary message, the JSON reading, the frame kinds, the pong reply, identify
// with its status event, and the sender rule before forwarding. The task
// itself (server.cpp) awaits locks and calls into Python, so the fuzzer runs
// the pure functions it calls in the same order and keeps the one piece of
// connection state that changes a later decision: the engine id.
//
// Checks:
// - a frame kind is what the frame says: ping, identify (with or without a
//   string engine id), subscribe/unsubscribe (topic when a string), or else
//   an envelope;
// - valid JSON is read as JSON, however deep;
// - a pong reply is compact, is {"type":"pong"} followed by the ping's "id"
//   (its numbers as written) when it had one, and is a pong to the engine
//   transport that reads it;
// - a status event reads back as exactly {"type":...,"payload":{"engine_id":
//   E,"connection_id":id}};
// - the sender rule decides as worded, with the engine id of the last valid
//   identify; a forwarded envelope is compact, keeps its numbers as written,
//   is the same value, and passes the rule again when read back.
//
// Input: messages separated by 0xFF (a byte that never occurs in UTF-8).
#include "check.hpp"
#include "json_check.hpp"
#include "sender_rule_check.hpp"

#include "drivers/engine_link/frames.hpp"
#include "json_text.hpp"
#include "text.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>

namespace {

namespace json = boost::json;
namespace wd = kestrel::engine_link;
using fuzz_json::is;
using fuzz_json::string_at;

const std::string kConnectionId = "ws-1b4e28ba-2fa1-4d2b-883f-0016d3cca427";

void check_status_event(std::string_view kind, const std::string& engine_id) {
  std::string text = json::serialize(wd::engine_transport_status(kind, engine_id, kConnectionId));
  json::object want;
  want["type"] = kind;
  json::object payload;
  payload["engine_id"] = engine_id;
  payload["connection_id"] = kConnectionId;
  want["payload"] = std::move(payload);
  boost::system::error_code ec;
  json::value back = json::parse(text, ec);
  FUZZ_CHECK(!ec && fuzz_json::same(back, want), "status event %s", text.c_str());
}

void check_pong(std::string_view message, const json::value& frame, const wd::frame::Ping& ping) {
  std::string reply = wd::pong_reply(ping);
  const json::value* id = frame.get_object().if_contains("id");
  FUZZ_CHECK(id ? ping.id && fuzz_json::same(*ping.id, *id) : !ping.id, "ping id not taken from the frame");
  FUZZ_CHECK(reply.starts_with(R"({"type":"pong")") && fuzz_json::compact(reply), "pong %s", reply.c_str());
  FUZZ_CHECK(fuzz_json::subsequence(fuzz_json::numbers(reply), fuzz_json::numbers(message)), "numbers rewritten: %s",
             reply.c_str());
  boost::system::error_code ec;
  json::value back = fuzz_json::parse_deep(reply, ec);
  FUZZ_CHECK(!ec, "pong does not parse: %s", reply.c_str());
  const json::object& o = back.get_object();
  FUZZ_CHECK(o.size() == (id ? 2u : 1u), "pong %s", reply.c_str());
  if (id)
    FUZZ_CHECK(o.begin()[1].key() == "id" && fuzz_json::same(o.begin()[1].value(), *id), "pong id %s", reply.c_str());
  // The engine transport at the other end reads it with its own reader.
  FUZZ_CHECK(wd::is_pong(reply), "pong not recognised: %s", reply.c_str());
}

// One message; updates the connection's engine id.
void handle(std::string_view message, std::optional<std::string>& engine_id) {
  if (!kestrel::text::valid_utf8(message)) return;  // a binary message: dropped
  boost::system::error_code ec, json_ec;
  json::value frame = wd::parse_frame(message, ec);
  fuzz_json::parse_deep(message, json_ec);
  FUZZ_CHECK(bool(ec) == bool(json_ec), "frame read unlike JSON: %s", ec.message().c_str());
  if (ec) return;  // "Invalid JSON" line; the connection stays

  const json::string* type = string_at(frame, {"type"});
  wd::ServerFrame kind = wd::classify_server_frame(frame, message);

  if (auto* ping = std::get_if<wd::frame::Ping>(&kind)) {
    FUZZ_CHECK(is(type, "ping"), "ping without type ping");
    check_pong(message, frame, *ping);
    return;
  }
  const json::string* named = string_at(frame, {"payload", "engine_id"});
  if (std::holds_alternative<wd::frame::IdentifyWithoutEngine>(kind)) {
    FUZZ_CHECK(is(type, "identify") && !named, "identify without engine");
    return;
  }
  if (auto* identify = std::get_if<wd::frame::Identify>(&kind)) {
    FUZZ_CHECK(is(type, "identify") && named && identify->engine_id == std::string_view(*named), "identify");
    engine_id = identify->engine_id;
    check_status_event(wd::kEngineTransportUp, *engine_id);
    return;
  }
  if (auto* sub = std::get_if<wd::frame::Subscription>(&kind)) {
    FUZZ_CHECK(is(type, sub->subscribe ? "subscribe" : "unsubscribe"), "subscription kind");
    const json::string* topic = string_at(frame, {"topic"});
    FUZZ_CHECK(topic ? sub->topic == std::string_view(*topic) : !sub->topic, "subscription topic");
    return;
  }
  FUZZ_CHECK(!is(type, "ping") && !is(type, "identify") && !is(type, "subscribe") && !is(type, "unsubscribe"),
             "frame of type %s taken for an envelope", type->c_str());
  if (fuzz_sender_rule::decide(engine_id, frame)) return;  // warning line, dropped
  fuzz_sender_rule::check_forwarded(engine_id, message, frame, kestrel::json_text::compact(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz_bytes(data, size);
  std::optional<std::string> engine_id;
  for (std::size_t start = 0; start <= in.size();) {
    std::size_t end = std::min(in.find('\xff', start), in.size());
    handle(in.substr(start, end - start), engine_id);
    start = end + 1;
  }
  if (engine_id) check_status_event(wd::kEngineTransportDown, *engine_id);
  return 0;
}
