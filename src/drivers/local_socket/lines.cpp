#include "drivers/local_socket/lines.hpp"

#include "text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kestrel::local_socket {

namespace {

// Adds "_client_id" to an object line. The common case splices it into the
// text, so numbers reach the engine exactly as the client wrote them.
std::string with_client_id(std::string_view trimmed, boost::json::object& obj, const std::string& client_id) {
  if (!obj.contains("_client_id")) {
    std::string out(trimmed.substr(0, trimmed.size() - 1));  // without the closing brace
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    out += obj.empty() ? "\"_client_id\":" : ",\"_client_id\":";
    out += boost::json::serialize(boost::json::string_view(client_id));
    out += '}';
    return out;
  }
  obj["_client_id"] = client_id;
  return boost::json::serialize(obj);
}

}  // namespace

std::optional<SubscriptionFrame> parse_subscription_frame(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return std::nullopt;
  const auto* type = obj->if_contains("type");
  const auto* topic = obj->if_contains("topic");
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

  boost::json::monotonic_resource storage;
  boost::json::parse_options options;
  options.max_depth = 4096;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(trimmed, ec, &storage, options);
  if (ec) return line::InvalidJson{ec.message()};
  if (auto frame = parse_subscription_frame(v)) return line::Frame{std::move(*frame)};
  if (auto* obj = v.if_object()) return line::Forward{with_client_id(trimmed, *obj, client_id)};
  return line::Forward{std::string(trimmed)};
}

}  // namespace kestrel::local_socket
