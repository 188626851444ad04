/*
 * Builds and reads the JSON frames of an engine link, and decides which senders and request paths
 * are acceptable. Received text goes through parse_frame; the resulting value can then be sorted
 * by classify_server_frame, whose Ping result pong_reply answers, or checked by sender_refusal.
 * The lookup helpers return null for a missing key and for a parent that is not an object, so an
 * oddly shaped frame falls through to a default case instead of throwing.
 */
#include "drivers/engine_link/frames.hpp"

#include "json_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kestrel::engine_link {

namespace json = boost::json;

namespace {

// The string at obj[key], or null when absent or of another type.
const json::string* string_member(const json::value& v, std::string_view key) {
  const json::object* obj = v.if_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end()) return nullptr;
  return it->value().if_string();
}

// A key whose value is JSON null still gives a pointer; only an absent key gives nullptr. The
// pointer refers into v, which must outlive it.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* obj = v.if_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->value();
}

bool equals(const json::string* s, std::string_view text) { return s && std::string_view(*s) == text; }

}  // namespace

json::value engine_transport_status(std::string_view event_type, std::string_view engine_id,
                                    std::optional<std::string_view> connection_id) {
  json::object payload;
  payload["engine_id"] = engine_id;
  if (connection_id) payload["connection_id"] = *connection_id;
  json::object event;
  event["type"] = event_type;
  event["payload"] = std::move(payload);
  return event;
}

std::optional<std::string> sender_refusal(const std::optional<std::string>& engine_id, const json::value& frame) {
  const json::value* payload = member(frame, "payload");
  const json::value* sender = payload ? member(*payload, "sender") : nullptr;
  const json::string* named = sender ? string_member(*sender, "engine_id") : nullptr;
  const json::string* type = string_member(frame, "type");
  const json::string* event_type = payload ? string_member(*payload, "event_type") : nullptr;

  // Reads *named, so it may be called only where named is known to be set.
  auto mismatch = [&] {
    return fmt::format("names engine {} as its sender, which is not the engine at the other end of its connection",
                       std::string_view(*named));
  };
  // Before the peer has identified there is nothing to compare a sender with, so naming one at all
  // is refused.
  if (!engine_id) {
    if (named) return mismatch();
    return std::nullopt;
  }
  // Tested before the sender, so a batch is refused even when it names the right engine. The type
  // may stand on the frame or in its payload, hence both tests.
  if (equals(type, "EventRequestBatch") || equals(event_type, "EventRequestBatch"))
    return fmt::format(
        "is a batch of requests on the engine transport from engine {}, which an engine transport never sends",
        *engine_id);
  // Only a request must name its sender; other frames pass without one. An engine_id that is not a
  // string counts as unnamed.
  if (!named) {
    if (equals(type, "EventRequest") || equals(event_type, "EventRequest"))
      return fmt::format("is a request on the engine transport from engine {} that names no sender", *engine_id);
    return std::nullopt;
  }
  if (std::string_view(*named) == *engine_id) return std::nullopt;
  return mismatch();
}

json::value parse_frame(std::string_view text, boost::system::error_code& ec) {
  json::value v = json::parse(text, ec, {}, json_text::parse_options());
  // Runs only after a successful parse, so it cannot overwrite a syntax error. The value is
  // returned either way: callers must test ec first.
  if (!ec) ec = json_text::check_integers(text);
  return v;
}

// Text that does not parse gives false, so the client's loop passes it on to
// client_handle_incoming, which logs the error.
bool is_pong(std::string_view text) {
  boost::system::error_code ec;
  json::value v = parse_frame(text, ec);
  if (ec) return false;
  return equals(string_member(v, "type"), "pong");
}

std::string subscription_frame(bool subscribe, std::string_view topic) {
  json::object f;
  f["type"] = subscribe ? "subscribe" : "unsubscribe";
  f["topic"] = topic;
  f["payload"] = json::object();
  return json::serialize(f);
}

ServerFrame classify_server_frame(const json::value& v, std::string_view text) {
  const json::string* type = string_member(v, "type");
  if (!type) return frame::Envelope{};
  std::string_view t = *type;
  if (t == "ping") {
    frame::Ping ping;
    if (const json::value* id = member(v, "id")) {
      ping.id = *id;
      // text must be the frame v was parsed from: an id found in v is taken to be present in text
      // too.
      if (!text.empty()) ping.id_text = json_text::compact(*json_text::member(text, "id"));
    }
    return ping;
  }
  if (t == "identify") {
    const json::value* payload = member(v, "payload");
    const json::string* id = payload ? string_member(*payload, "engine_id") : nullptr;
    if (!id) return frame::IdentifyWithoutEngine{};
    return frame::Identify{std::string(*id)};
  }
  if (t == "subscribe" || t == "unsubscribe") {
    frame::Subscription sub{t == "subscribe", std::nullopt};
    if (const json::string* topic = string_member(v, "topic")) sub.topic = std::string(*topic);
    return sub;
  }
  return frame::Envelope{};
}

std::string pong_reply(const frame::Ping& ping) {
  // An id of JSON null counts as present and is echoed as "id":null.
  if (!ping.id) return R"({"type":"pong"})";
  std::string id = ping.id_text.empty() ? json::serialize(*ping.id) : ping.id_text;
  return R"({"type":"pong","id":)" + id + "}";
}

namespace {

// Whether the target begins with "scheme://" (an absolute-form target).
bool absolute_form(std::string_view target) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto end = target.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(target[0])) return false;
  for (char c : target.substr(1, end - 1))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string request_path(std::string_view target) {
  // An absolute-form target: the path after its authority counts.
  if (absolute_form(target)) {
    std::size_t start = target.find("://") + 3;
    target.remove_prefix(std::min(target.find_first_of("/?#", start), target.size()));
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) return "/";
  return std::string(path);
}

bool path_allowed(std::string_view path) { return path == "/" || path == "/ws/engines/events"; }

std::string new_connection_id() {
  // One generator per thread, as a generator must not be used by two threads at once.
  thread_local boost::uuids::random_generator gen;
  return "ws-" + boost::uuids::to_string(gen());
}

std::string client_url(std::string_view host, std::uint16_t port) {
  // A literal IPv6 address has colons; in a URL it must stand in brackets.
  bool ipv6 = host.find(':') != std::string_view::npos && !(host.size() >= 2 && host.front() == '[');
  // A host already bracketed, such as "[::1]", is not wrapped again.
  if (ipv6) return fmt::format("ws://[{}]:{}/", host, port);
  return fmt::format("ws://{}:{}/", host, port);
}

// From kFirstDelay the delays run 2, 4, 8, 16, 32, then 60, since 64 exceeds the cap.
std::chrono::seconds next_delay(std::chrono::seconds delay) { return std::min(delay * 2, kMaxDelay); }

}  // namespace kestrel::engine_link
