// One connection attempt to the cloud events service: TCP (with TLS for
// wss) and the WebSocket opening handshake.
#pragma once

#include "drivers/net/gather.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kestrel::websocket_api {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using net::GatheringStream;
using net::kGatherLimit;

struct PlainConnection {
  explicit PlainConnection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<GatheringStream<tcp::socket>> ws;
};

// The TLS context lives as long as the stream that uses it.
struct TlsConnection {
  TlsConnection(asio::ssl::context c, tcp::socket s) : tls(std::move(c)), ws(std::move(s), tls) {}
  asio::ssl::context tls;
  websocket::stream<GatheringStream<asio::ssl::stream<tcp::socket>>> ws;
};

using WsConnection = std::variant<std::shared_ptr<PlainConnection>, std::shared_ptr<TlsConnection>>;

// The URL or the request can never work: the connection loop ends.
struct FatalFailure {
  std::string text;
};
// This attempt failed; a later one may not.
struct AttemptFailure {
  std::string text;
};
using ConnectOutcome = std::variant<WsConnection, FatalFailure, AttemptFailure>;

// Opens a connection on the calling coroutine's executor (which every
// later operation on the connection must share).
runtime::task<ConnectOutcome> connect_ws(std::string name, std::string url, std::optional<std::string> api_key);

}  // namespace kestrel::websocket_api
