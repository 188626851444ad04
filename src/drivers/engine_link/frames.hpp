// What the direct WebSocket server and the engine transport share: the frames
// on the link, the status events, the sender rule, and the small text rules
// (request paths, the dial URL, the reconnection delay). No state, no I/O.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrel::engine_link {

inline constexpr std::string_view kEngineTransportUp = "engine_transport_up";
inline constexpr std::string_view kEngineTransportDown = "engine_transport_down";
inline constexpr std::string_view kPingFrame = R"({"type":"ping"})";

// {"type": event_type, "payload": {"engine_id": ..., ["connection_id": ...]}}
boost::json::value engine_transport_status(std::string_view event_type, std::string_view engine_id,
                                           std::optional<std::string_view> connection_id);

// None when the frame may be forwarded, else the reason, worded to follow
// "that" in the caller's warning line. engine_id is the peer engine id of the
// connection (none for a server connection that has not identified).
std::optional<std::string> sender_refusal(const std::optional<std::string>& engine_id, const boost::json::value& frame);

// Whether the text is a JSON object whose "type" is the string "pong".
bool is_pong(std::string_view text);

// How every inbound frame is parsed: deep nesting is allowed, as the engine's
// own reader allows it.
boost::json::value parse_frame(std::string_view text, boost::system::error_code& ec);

// {"type":"subscribe"|"unsubscribe","topic":...,"payload":{}}
std::string subscription_frame(bool subscribe, std::string_view topic);

// What the server does with one parsed inbound frame.
namespace frame {
struct Ping {
  std::optional<boost::json::value> id;
  std::string id_text;  // the id as written (compact); empty when not known
};
struct Identify {
  std::string engine_id;
};
struct IdentifyWithoutEngine {};
struct Subscription {
  bool subscribe;
  std::optional<std::string> topic;  // none: consumed without effect
};
struct Envelope {};
}  // namespace frame
using ServerFrame =
    std::variant<frame::Ping, frame::Identify, frame::IdentifyWithoutEngine, frame::Subscription, frame::Envelope>;

// text, when given, is the frame as received, so that a ping's id can be
// copied as written (re-writing the parsed value would change numbers).
ServerFrame classify_server_frame(const boost::json::value& v, std::string_view text = {});

// {"type":"pong"} with the ping's "id" copied when it had one.
std::string pong_reply(const frame::Ping& ping);

// The request path of an opening request: the path of an absolute-form
// target (scheme://authority/path) or the origin-form target itself; empty
// reads as "/"; cut at '?'.
std::string request_path(std::string_view target);
// "/" and "/ws/engines/events", exactly.
bool path_allowed(std::string_view path);

// "ws-" and a fresh version 4 UUID.
std::string new_connection_id();

// "ws://{host}:{port}/"; an IPv6 literal host goes in brackets.
std::string client_url(std::string_view host, std::uint16_t port);

// The reconnection delay after one that did not follow a stable connection.
std::chrono::seconds next_delay(std::chrono::seconds delay);
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{60};

}  // namespace kestrel::engine_link
