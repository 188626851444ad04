// One inbound message on an engine transport, taken through the steps of its
// connection loop: the UTF-8 check of a binary message, the pong test, then
// the JSON reading and the sender rule before forwarding. The loop itself
// (client.cpp) awaits locks and calls into Python, so the fuzzer runs the
// pure functions it calls in the same order. The frames this end builds for
// the peer's server (subscriptions, the ping, status events) are read back
// the way the server reads them.
//
// Checks:
// - a pong is exactly a JSON object whose "type" is the string "pong", and is
//   never forwarded;
// - valid JSON is read as JSON, however deep; the sender rule decides as
//   worded, with the peer engine id; a forwarded envelope is compact, keeps
//   its numbers as written, is the same value, and passes the rule again
//   when read back;
// - a subscription frame for the message text (as a topic) is compact, reads
//   back as {"type","topic","payload":{}} in this order, and the server takes
//   it as that subscription; the ping is a ping with no id; a status event
//   carries the engine id and no connection id.
//
// Input: the first byte picks the peer engine id and subscribe/unsubscribe,
// the rest is the message.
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

const std::string kEngineIds[] = {
    "engine-a", "", "B", "with \"quotes\" and \\ backslash", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
    "\n\t\x01",
};

void check_own_frames(const std::string& engine_id, std::string_view topic, bool subscribe) {
  std::string text = wd::subscription_frame(subscribe, topic);
  FUZZ_CHECK(fuzz_json::compact(text), "subscription frame not compact: %s", text.c_str());
  json::object want;
  want["type"] = subscribe ? "subscribe" : "unsubscribe";
  want["topic"] = topic;
  want["payload"] = json::object();
  boost::system::error_code ec;
  json::value back = json::parse(text, ec);
  FUZZ_CHECK(!ec && fuzz_json::same(back, want), "subscription frame %s", text.c_str());
  wd::ServerFrame read = wd::classify_server_frame(back);
  auto* sub = std::get_if<wd::frame::Subscription>(&read);
  FUZZ_CHECK(sub && sub->subscribe == subscribe && sub->topic == topic, "server misreads %s", text.c_str());

  json::value ping = json::parse(wd::kPingFrame);
  auto kind = wd::classify_server_frame(ping);
  FUZZ_CHECK(std::holds_alternative<wd::frame::Ping>(kind) && !std::get<wd::frame::Ping>(kind).id, "ping frame");

  json::object event;
  event["type"] = wd::kEngineTransportDown;
  event["payload"] = json::object{{"engine_id", engine_id}};
  std::string status = json::serialize(wd::engine_transport_status(wd::kEngineTransportDown, engine_id, std::nullopt));
  json::value status_back = json::parse(status, ec);
  FUZZ_CHECK(!ec && fuzz_json::same(status_back, event), "status event %s", status.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& engine_id = kEngineIds[(data[0] >> 1) % std::size(kEngineIds)];
  std::string_view message = fuzz_bytes(data + 1, size - 1);
  if (!kestrel::text::valid_utf8(message)) return 0;  // a binary message: dropped
  check_own_frames(engine_id, message, data[0] & 1);

  boost::system::error_code ec;
  json::value frame = fuzz_json::parse_deep(message, ec);
  bool pong = !ec && fuzz_json::is(fuzz_json::string_at(frame, {"type"}), "pong");
  FUZZ_CHECK(wd::is_pong(message) == pong, "is_pong=%d", !pong);
  if (pong || ec) return 0;  // consumed; or an "Invalid incoming JSON" line

  json::value parsed = wd::parse_frame(message, ec);
  FUZZ_CHECK(!ec && fuzz_json::same(parsed, frame), "frame read unlike JSON: %s", ec.message().c_str());
  if (fuzz_sender_rule::decide(engine_id, parsed)) return 0;  // warning line, dropped
  fuzz_sender_rule::check_forwarded(engine_id, message, parsed, kestrel::json_text::compact(message));
  return 0;
}
