// Address resolution and error texts shared by the server and the client.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <variant>
#include <vector>

namespace kestrel::websocket_direct {

using tcp = boost::asio::ip::tcp;
using Endpoints = std::variant<std::vector<tcp::endpoint>, std::string>;

// "Connection refused (os error 111)" for system errors, else the message.
std::string error_text(const boost::system::error_code& ec);

// Addresses for "host:port" (split at the last colon; a literal address is
// used as is, a bracketed IPv6 literal included; anything else goes to the
// system resolver on the blocking pool), or the error text.
runtime::task<Endpoints> resolve_address(std::string address);

// Addresses for host and port through the system resolver.
runtime::task<Endpoints> resolve_host(std::string host, std::uint16_t port);

}  // namespace kestrel::websocket_direct
