/*
 * Decides what one inbound line means. Bytes that are not UTF-8 and blank lines are sorted out
 * first; the rest is parsed once, to check it and to recognise a subscription frame. The parsed
 * value serves only these decisions: what is forwarded is built from the line's own text, made
 * compact, with the client id written in when it is an object.
 */
#include "drivers/local_socket/lines.hpp"

#include "json_text.hpp"
#include "text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kestrel::local_socket {

namespace {

using json_text::compact;
using json_text::skip_string;
using json_text::skip_value;

// Sets "_client_id" on a compact object text. Members are copied as the
// client wrote them, so numbers reach the engine exactly as sent; a new member
// goes last, an existing one keeps its place with the id as its value.
std::string with_client_id(std::string text, const boost::json::object& obj, const std::string& client_id) {
  std::string id = boost::json::serialize(boost::json::string_view(client_id));
  if (!obj.contains("_client_id")) {
    text.pop_back();  // the closing brace
    text += obj.empty() ? "\"_client_id\":" : ",\"_client_id\":";
    text += id;
    text += '}';
    return text;
  }
  std::string out = "{";
  // Starts past '{' and steps over one member a round; compact text has no blanks, so ':' directly
  // follows the key. With id "u", {"a":1,"_client_id":"x"} becomes {"a":1,"_client_id":"u"}. A
  // repeated "_client_id" is replaced at each place.
  for (std::size_t i = 1;;) {
    std::size_t key = i;
    i = skip_string(text, i);
    std::string_view name = std::string_view(text).substr(key, i - key);
    std::size_t value = ++i;  // past ':'
    i = skip_value(text, i);
    if (out.size() > 1) out += ',';
    out += name;
    out += ':';
    out +=
        json_text::key_is(name, "_client_id") ? std::string_view(id) : std::string_view(text).substr(value, i - value);
    if (text[i++] == '}') break;  // else ','
  }
  out += '}';
  return out;
}

}  // namespace

std::optional<SubscriptionFrame> parse_subscription_frame(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  const auto* type = obj->if_contains("type");
  const auto* topic = obj->if_contains("topic");
  // An object with a missing or non-string member is no frame, so classify_line forwards it as an
  // ordinary message.
  if (!type || !topic || !type->is_string() || !topic->is_string()) return std::nullopt;
  std::string t(topic->get_string());
  if (type->get_string() == "subscribe") return Subscribe{std::move(t)};
  if (type->get_string() == "unsubscribe") return Unsubscribe{std::move(t)};
  return std::nullopt;
}

LineAction classify_line(std::string_view raw, const std::string& client_id) {
  if (!text::valid_utf8(raw)) return line::NotUtf8{};
  std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return line::Skip{};

  // Declared before v, which allocates from it, so that v is destroyed first.
  boost::json::monotonic_resource storage;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(trimmed, ec, &storage, json_text::parse_options());
  if (!ec) ec = json_text::check_integers(trimmed);
  if (ec) return line::InvalidJson{ec.message()};
  // Tested before the object case, as a frame is an object too and would otherwise be forwarded.
  if (auto frame = parse_subscription_frame(v)) return line::Frame{std::move(*frame)};
  if (auto* obj = v.if_object()) return line::Forward{with_client_id(compact(trimmed), *obj, client_id)};
  return line::Forward{compact(trimmed)};
}

}  // namespace kestrel::local_socket
