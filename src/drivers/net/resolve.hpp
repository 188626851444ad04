// Address resolution, listener binding and OS error texts shared by the
// network drivers.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kestrel::net {

using tcp = boost::asio::ip::tcp;
// The addresses found, or the error text.
using Endpoints = std::variant<std::vector<tcp::endpoint>, std::string>;
// A listening acceptor, or the error text of the last address tried.
using Bound = std::variant<tcp::acceptor, std::string>;

// "Connection refused (os error 111)" for system errors, else the message.
std::string os_error_text(const boost::system::error_code& ec);

// Addresses for "host:port" (split at the last colon; a literal address is
// used as is, a bracketed IPv6 literal included; anything else goes to the
// system resolver on the blocking pool), or the error text: "invalid socket
// address" without a colon, "invalid port value" for a port that is not a
// number in 0..65535.
runtime::task<Endpoints> resolve_address(std::string address);

// Addresses for host and port through the system resolver (a literal
// address is used as is).
runtime::task<Endpoints> resolve_host(std::string host, std::uint16_t port);

// Resolves "host:port" and listens (address reuse on, the system's backlog)
// on the first address that accepts, on the calling coroutine's executor.
// "could not resolve to any address" when the lookup finds none.
runtime::task<Bound> bind_listener(std::string address);

}  // namespace kestrel::net
