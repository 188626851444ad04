// A blocking WebSocket client for the tests, one per thread (its own I/O
// context): connect, write text, read the next message.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::driver_cores {

class WsClient {
 public:
  using tcp = boost::asio::ip::tcp;

  WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    open_ = !ec;
    fd_ = ws_.next_layer().native_handle();
  }
  bool open() const { return open_; }

  bool send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  // The next message; nullopt once the connection has ended.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  // Ends a read blocked on another thread (the socket itself is shared with
  // the kernel only, so this is safe from any thread).
  void abort() { ::shutdown(fd_.load(), SHUT_RDWR); }

  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<tcp::socket> ws_;
  bool open_ = false;
  std::atomic<int> fd_{-1};
};

}  // namespace kestrel::driver_cores
