/*
 * Chooses the service URL and takes it apart for a connection attempt. websocket_url settles the
 * string once; the other functions each read what they need from it anew and keep nothing between
 * calls. host_header searches the plain text, while parse_host_port and request_target go through
 * the URL parser.
 */
#include "drivers/websocket_api/url.hpp"

#include "text.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>

namespace kestrel::websocket_api {

std::string events_url_for_base(std::string base) {
  if (base.starts_with("https://"))
    base.replace(0, 8, "wss://");
  else if (base.starts_with("http://"))
    base.replace(0, 7, "ws://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/ws/engines/events?version=v2";
}

std::string websocket_url(const std::optional<std::string>& url) {
  if (url) return *url;
  const char* env = std::getenv(kApiBaseUrlVariable);
  std::string base = env && text::valid_utf8(env) ? std::string(env) : std::string(kDefaultApiBaseUrl);
  return events_url_for_base(std::move(base));
}

std::string host_header(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  auto end = std::min(rest.find('/'), rest.find("://"));
  std::string_view authority = rest.substr(0, end);
  // User information (a key, say) never travels in the header.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority);
}

std::variant<HostPort, std::string> parse_host_port(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return parsed.error().message();
  const auto& u = *parsed;
  if (!u.has_authority()) return std::string("No host in WebSocket URL");
  std::string host(u.encoded_host());
  bool literal = u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture;
  // connect_ws strips the brackets again for the resolver.
  if (literal && !host.starts_with("[")) host = "[" + host + "]";
  std::uint16_t port = u.scheme() == "wss" ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    std::string_view written = u.port();
    unsigned long value = 0;
    for (char c : written) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow value.
      if (value > 65535) return std::string("Invalid port in WebSocket URL");
    }
    port = static_cast<std::uint16_t>(value);
  }
  return HostPort{std::move(host), port};
}

std::optional<std::string> request_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) {
    target += '?';
    target += parsed->encoded_query();
  }
  return target;
}

bool valid_header_value(std::string_view s) {
  // Unsigned, so bytes from 0x80 up are not taken for negative numbers and refused. CR and LF are
  // refused, since they would end the header line.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::variant<HeaderList, std::string> handshake_headers(std::string_view url, const std::optional<std::string>& api_key,
                                                        std::string_view key) {
  HeaderList headers;
  headers.emplace_back("Host", host_header(url));
  if (api_key) headers.emplace_back("Authorization", "Bearer " + *api_key);
  headers.emplace_back("Connection", "Upgrade");
  headers.emplace_back("Upgrade", "websocket");
  headers.emplace_back("Sec-WebSocket-Version", "13");
  headers.emplace_back("Sec-WebSocket-Key", std::string(key));
  // An empty value passes, which lets connect_ws run this check before a key exists.
  for (const auto& [name, value] : headers)
    if (!valid_header_value(value)) return "invalid value for header " + name;
  return headers;
}

}  // namespace kestrel::websocket_api
