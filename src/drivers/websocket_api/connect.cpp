/*
 * Carries out one connection attempt: it checks the URL and headers, resolves the host, connects
 * TCP, adds TLS for wss and runs the WebSocket handshake. Only a URL that does not parse or a
 * header value that is not allowed ends in FatalFailure; the later failures, a missing host or bad
 * port included, come back as AttemptFailure. Socket work stays on the caller's executor, and name
 * resolution alone moves to the blocking pool.
 */
#include "drivers/websocket_api/connect.hpp"

#include "drivers/net/url_redact.hpp"
#include "drivers/websocket_api/url.hpp"
#include "log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kestrel::websocket_api {

namespace http = boost::beast::http;
constexpr auto api_log = log::targets::websocket_api;

namespace {

constexpr std::size_t kMaxMessage = 64u << 20;
constexpr std::size_t kWriteBuffer = 64u << 10;

struct Resolved {
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
};

// Transport failures read as input-output errors carrying their own text.
AttemptFailure io_error(const std::string& text) { return AttemptFailure{"IO error: " + text}; }

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  // The handshake error alone does not say why a certificate was refused; the verify result does,
  // so its text is added when there is one.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify));
  return ec.message();
}

// Host names are verified against the certificate's DNS names, address
// literals against its IP addresses; only host names travel as SNI.
bool configure_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

template <class Ws>
void prepare(Ws& ws, const std::string& url, const std::optional<std::string>& api_key) {
  ws.read_message_max(kMaxMessage);
  // A message written through the stream leaves as one frame instead of being split at the write
  // buffer's size.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBuffer);
  // Our headers, in our order, with the key the stream generated.
  ws.set_option(websocket::stream_base::decorator([url, api_key](websocket::request_type& req) {
    // Copied out before clear() removes it: the stream checks the server's accept value against
    // this key, so a different one would fail the handshake. clear() drops only the fields; method
    // and target stay.
    std::string key(req[http::field::sec_websocket_key]);
    auto headers = handshake_headers(url, api_key, key);
    if (headers.index() != 0) return;  // checked before connecting
    req.clear();
    for (const auto& [name, value] : std::get<0>(headers)) req.insert(name, value);
  }));
}

template <class Ws>
runtime::task<std::optional<std::string>> open_websocket(Ws& ws, std::string host, std::string target) {
  auto [ec] = co_await ws.async_handshake(host, target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

}  // namespace

runtime::task<ConnectOutcome> connect_ws(std::string name, std::string url, std::optional<std::string> api_key) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) co_return FatalFailure{"Invalid WebSocket URL: " + parsed.error().message()};
  // Dereferenced unchecked because request_target returns nullopt only when the parse above fails.
  std::string target = *request_target(url);
  std::string host_value = host_header(url);
  // The real key does not exist yet, so an empty one takes its place; this tests the other values,
  // the API key above all, before any network work.
  if (auto checked = handshake_headers(url, api_key, ""); checked.index() != 0)
    co_return FatalFailure{"Failed to build WebSocket request: " + std::get<1>(checked)};

  LOG_DEBUG(api_log, "{}: Connecting to {}", name, net::redacted_url(url));
  auto host_port = parse_host_port(url);
  if (host_port.index() != 0) co_return io_error(std::get<1>(host_port));
  std::string host = std::get<0>(host_port).host;
  std::string port = std::to_string(std::get<0>(host_port).port);
  // The resolver wants an address literal without its brackets.
  std::string bare = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;

  // The synchronous resolve would stall the executor's thread, so it runs on the pool with its own
  // copies and reports its error in the result.
  auto resolve = [bare, port] {
    tcp::resolver resolver(runtime::blocking_pool().get_executor());
    Resolved r;
    r.endpoints = resolver.resolve(bare, port, r.ec);
    return r;
  };
  Resolved resolved = co_await runtime::run_blocking(std::move(resolve));
  if (resolved.ec) co_return io_error(resolved.ec.message());
  if (resolved.endpoints.empty()) co_return io_error("the host resolved to no address");

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // Tries the endpoints in turn until one accepts, so an error here means that none did.
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(socket, resolved.endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return io_error(connect_ec.message());

  if (!url.starts_with("wss://")) {
    auto conn = std::make_shared<PlainConnection>(std::move(socket));
    prepare(conn->ws, url, api_key);
    auto failed = co_await open_websocket(conn->ws, host_value, target);
    if (failed) co_return AttemptFailure{*failed};
    co_return WsConnection(std::move(conn));
  }

  std::shared_ptr<TlsConnection> conn;
  // Context set-up reports errors by throwing; they become an AttemptFailure here like other
  // transport errors.
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
    conn = std::make_shared<TlsConnection>(std::move(tls), std::move(socket));
  } catch (const boost::system::system_error& e) {
    co_return io_error(e.code().message());
  }
  // Below the WebSocket stream lies the gathering layer, and below that the TLS stream.
  auto& tls_stream = conn->ws.next_layer().next_layer();
  SSL* ssl = tls_stream.native_handle();
  // Must come before the handshake, which sends the SNI name in its first message and checks the
  // certificate against the expected name.
  if (!configure_peer(ssl, bare)) co_return io_error("cannot set the TLS server name");
  auto [tls_ec] =
      co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) {
    std::string text = tls_error_text(tls_ec, ssl);
    LOG_ERROR(api_log, "{}: TLS handshake failed: {}", name, text);
    co_return io_error(text);
  }
  prepare(conn->ws, url, api_key);
  auto failed = co_await open_websocket(conn->ws, host_value, target);
  if (failed) co_return AttemptFailure{*failed};
  co_return WsConnection(std::move(conn));
}

}  // namespace kestrel::websocket_api
