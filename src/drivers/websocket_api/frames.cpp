#include "drivers/websocket_api/frames.hpp"

#include "json_text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace kestrel::websocket_api {

namespace json = boost::json;

namespace {

std::string subscription_frame(std::string_view type, std::string_view topic) {
  std::string out = "{\"type\":\"";
  out += type;
  out += "\",\"topic\":";
  out += json::serialize(json::string_view(topic.data(), topic.size()));
  out += ",\"payload\":{}}";
  return out;
}

}  // namespace

std::string subscribe_frame(std::string_view topic) { return subscription_frame("subscribe", topic); }

std::string unsubscribe_frame(std::string_view topic) { return subscription_frame("unsubscribe", topic); }

std::string publish_frame(std::string_view event_type, const json::value& payload,
                          const std::optional<std::string>& topic) {
  std::string out = "{\"type\":";
  out += json::serialize(json::string_view(event_type.data(), event_type.size()));
  out += ",\"payload\":";
  out += json::serialize(payload);
  out += ",\"topic\":";
  out += topic ? json::serialize(json::string_view(*topic)) : std::string("null");
  out += '}';
  return out;
}

json::parse_options json_options() {
  json::parse_options options;
  options.max_depth = 4096;
  return options;
}

std::optional<PublishParts> split_envelope(const std::string& message_json) {
  boost::system::error_code ec;
  json::value v = json::parse(message_json, ec, {}, json_options());
  if (ec) return std::nullopt;
  PublishParts parts{"event", {}};
  const json::object* obj = v.if_object();
  if (obj) {
    if (const auto* type = obj->if_contains("type"); type && type->is_string())
      parts.event_type = std::string(type->get_string());
    if (obj->contains("payload")) {
      // Sent as written, white space aside: re-writing would change numbers.
      parts.payload = json_text::compact(*json_text::member(message_json, "payload"));
      return parts;
    }
  }
  parts.payload = message_json;
  return parts;
}

std::size_t counted_bytes(const OutboundSize& m) {
  using Kind = OutboundSize::Kind;
  switch (m.kind) {
    case Kind::Close:
      return m.close_code ? m.payload : 0;
    case Kind::Frame:
      return m.payload + (m.masked ? 4 : 0) + (m.payload < 126 ? 2 : m.payload < 65536 ? 4 : 10);
    default:
      return m.payload;
  }
}

std::chrono::nanoseconds Keepalive::send_limit(const OutboundSize& m) const {
  double seconds = static_cast<double>(counted_bytes(m)) / bytes_per_second;
  return grace + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::string format_seconds(std::chrono::nanoseconds d) {
  float seconds = static_cast<float>(static_cast<double>(d.count()) / 1e9);
  return fmt::format("{}", seconds);
}

std::uint32_t spread_delay(std::uint32_t delay, std::uint32_t subsec_nanos) {
  std::uint32_t q = delay / 4;
  if (q == 0) return delay;
  return delay - q + subsec_nanos % (2 * q + 1);
}

std::uint32_t wall_clock_subsec_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1000000000);
}

}  // namespace kestrel::websocket_api
