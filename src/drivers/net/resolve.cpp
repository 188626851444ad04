/*
 * Turns address text into endpoints and then into a listening socket, with these failures carried
 * as text in the second variant slot rather than thrown. Literal addresses are answered on the
 * spot; names go through lookup(), which blocks in getaddrinfo and so runs on the blocking pool.
 * bind_listener builds on resolve_address and tries the endpoints in the order they came.
 */
#include "drivers/net/resolve.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <netdb.h>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kestrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

std::string os_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

namespace {

Endpoints lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which is read at once before another call can
    // change it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Endpoints(std::in_place_index<1>, "failed to lookup address information: " + why);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // The raw sockaddr is copied whole, then resize() checks its length against the endpoint's
    // storage, which has room for both families let through above.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return Endpoints(std::in_place_index<0>, std::move(out));
}

}  // namespace

runtime::task<Endpoints> resolve_address(std::string address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return Endpoints(std::in_place_index<1>, "invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing must use up the whole text: "80x" stops at the x, "70000" overflows 16 bits, and an
  // empty port has no digits, so all three end here.
  if (perr != std::errc() || end != port_text.data() + port_text.size())
    co_return Endpoints(std::in_place_index<1>, "invalid port value");
  std::string bare = host;
  // "[::1]:80" splits into "[::1]" and "80"; make_address takes the IPv6 text only without its
  // brackets.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(bare, ec);
  if (!ec) co_return Endpoints(std::in_place_index<0>, std::vector<tcp::endpoint>{tcp::endpoint(ip, port)});
  auto find = [bare, port_text] { return lookup(bare, port_text); };
  co_return co_await runtime::run_blocking(std::move(find));
}

// Brackets are not stripped here, so an IPv6 literal must come bare.
runtime::task<Endpoints> resolve_host(std::string host, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints(std::in_place_index<0>, std::vector<tcp::endpoint>{tcp::endpoint(ip, port)});
  auto find = [host, port] { return lookup(host, std::to_string(port)); };
  co_return co_await runtime::run_blocking(std::move(find));
}

runtime::task<Bound> bind_listener(std::string address) {
  Endpoints found = co_await resolve_address(std::move(address));
  if (auto* err = std::get_if<std::string>(&found)) co_return Bound(std::in_place_index<1>, std::move(*err));
  auto& endpoints = std::get<0>(found);
  if (endpoints.empty()) co_return Bound(std::in_place_index<1>, "could not resolve to any address");
  auto ex = co_await asio::this_coro::executor;
  std::string last;
  for (const auto& ep : endpoints) {
    // A fresh acceptor for each endpoint, as the protocol may differ between them; one that failed
    // is closed when it goes out of scope.
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return Bound(std::in_place_index<0>, std::move(acceptor));
    last = os_error_text(ec);
  }
  co_return Bound(std::in_place_index<1>, std::move(last));
}

}  // namespace kestrel::net
