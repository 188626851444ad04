// The cloud events URL: how it is formed from the driver's arguments and the
// environment, and what one connection attempt reads from it (the Host
// header, host and port, the request target, the handshake headers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrel::websocket_api {

// The cloud events service's base URL when QUILLMAR_API_BASE_URL is not set.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.quillmar.app";
inline constexpr const char* kApiBaseUrlVariable = "QUILLMAR_API_BASE_URL";

// The WebSocket URL for a base URL: https -> wss, http -> ws, every trailing
// "/" cut, then the events path.
std::string events_url_for_base(std::string base);

// The driver's URL: url unchanged when given, else the events URL of
// QUILLMAR_API_BASE_URL (the built-in base when unset or not valid UTF-8).
std::string websocket_url(const std::optional<std::string>& url);

// The Host header: what follows the first "://" up to the next "/" (or
// "://", or the end), less any user information; empty without "://".
std::string host_header(std::string_view url);

struct HostPort {
  std::string host;  // an IPv6 literal keeps its brackets
  std::uint16_t port;
};

// Host and port to dial, or the error text.
std::variant<HostPort, std::string> parse_host_port(std::string_view url);

// The origin-form target of the opening handshake ("/" when the path is
// empty), or nullopt when url is not a URI reference.
std::optional<std::string> request_target(std::string_view url);

// Whether s may stand as an HTTP header value (no control characters but
// horizontal tab).
bool valid_header_value(std::string_view s);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The opening-handshake headers in the order they are sent. The key is the
// one the WebSocket layer generated for this attempt. Returns the error text
// when a value cannot stand in a header; the text never carries the value.
std::variant<HeaderList, std::string> handshake_headers(std::string_view url, const std::optional<std::string>& api_key,
                                                        std::string_view key);

}  // namespace kestrel::websocket_api
