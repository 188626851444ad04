// The connection writer against a raw peer over loopback TCP: frames leave
// whole and in order whether the transport takes them at once or a backlog
// is flushed later, the stream's own pongs slot in between them, a slow
// reader holds up nobody else, and the writer ends only after what was
// queued has been written.
#include "drivers/websocket_direct/outbox.hpp"
#include "support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::websocket_direct {
namespace {

using namespace runtime::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Frame {
  int opcode;
  std::string payload;
};

// The peer: a blocking socket that speaks just enough WebSocket by hand.
class Peer {
 public:
  Peer(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_raw(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    while (buf_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    EXPECT_EQ(buf_.rfind("HTTP/1.1 101", 0), 0u) << buf_;
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  ~Peer() { ::close(fd_); }

  // A masked client frame (the zero key leaves the payload as it is).
  void send_frame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());  // short payloads only
    f.append(4, '\0');
    send_raw(f + payload);
  }

  // The next frame, checked for the server's form (final, unmasked); none at
  // the end of the stream.
  std::optional<Frame> read() {
    for (;;) {
      if (auto f = parse()) return f;
      if (!fill()) return std::nullopt;
    }
  }

  // Everything until the end of the stream.
  std::vector<Frame> read_all() {
    std::vector<Frame> out;
    while (auto f = read()) out.push_back(std::move(*f));
    return out;
  }

 private:
  void send_raw(const std::string& s) { EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<Frame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf_[i]); };
    EXPECT_EQ(b(0) & 0xf0, 0x80) << "not a final frame without extensions";
    EXPECT_EQ(b(1) & 0x80, 0) << "masked server frame";
    std::uint64_t n = b(1) & 0x7f;
    std::size_t at = 2;
    if (n >= 126) {
      std::size_t width = n == 126 ? 2 : 8;
      if (buf_.size() < 2 + width) return std::nullopt;
      n = 0;
      for (std::size_t i = 0; i < width; ++i) n = n << 8 | b(2 + i);
      at += width;
    }
    if (buf_.size() < at + n) return std::nullopt;
    Frame f{b(0) & 0x0f, buf_.substr(at, n)};
    buf_.erase(0, at + n);
    return f;
  }

  int fd_ = -1;
  std::string buf_;
};

// The server end: the accepted WebSocket on its strand, its outbox and a
// reader that keeps the stream answering pings and close frames.
struct Conn {
  explicit Conn(tcp::socket s) : ws(std::move(s)) {}
  WsStream ws;
  std::shared_ptr<Outbox> box;
  std::optional<OutboxSender> sender;
  runtime::OneshotReceiver<WriterEnd> writer_done;
};

class Server {
 public:
  Server() : acceptor_(runtime::io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // A new peer (receive_buffer: its socket buffer) and its server end
  // (send_buffer: the server's); 0 for the defaults.
  std::pair<std::unique_ptr<Peer>, std::shared_ptr<Conn>> connect(int receive_buffer, int send_buffer) {
    auto accepted = asio::co_spawn(runtime::executor(), accept(send_buffer), asio::use_future);
    auto peer = std::make_unique<Peer>(port(), receive_buffer);
    if (accepted.wait_for(20s) != std::future_status::ready) std::abort();
    return {std::move(peer), accepted.get()};
  }

 private:
  runtime::task<std::shared_ptr<Conn>> accept(int send_buffer) {
    auto socket = co_await acceptor_.async_accept(asio::make_strand(runtime::io()), asio::use_awaitable);
    if (send_buffer) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    auto c = std::make_shared<Conn>(std::move(socket));
    co_await c->ws.async_accept(asio::use_awaitable);
    auto [done, writer_done] = runtime::make_oneshot<WriterEnd>();
    c->box = std::make_shared<Outbox>(c->ws, c, std::move(done));
    c->sender.emplace(c->box);
    c->writer_done = std::move(writer_done);
    asio::co_spawn(c->ws.get_executor(), read_loop(c), asio::detached);
    co_return c;
  }

  static runtime::task<void> read_loop(std::shared_ptr<Conn> c) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      buffer.consume(n);
    }
  }
  tcp::acceptor acceptor_;
};

std::string numbered(int i, std::size_t size) {
  std::string s = std::to_string(i) + ':';
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

// Queues frame on every sender the way a fan-out does: enqueue all, wake
// the idle writers afterwards from a runtime thread.
void fan_out(const std::vector<std::shared_ptr<Conn>>& conns, const OutMessage& frame) {
  std::vector<std::shared_ptr<Outbox>> idle;
  for (const auto& c : conns)
    if (auto o = c->sender->enqueue(frame)) idle.push_back(std::move(o));
  asio::post(runtime::io(), [idle = std::move(idle)]() mutable { wake_all(std::move(idle)); });
}

using Sizes = std::size_t (*)(int);

void expect_numbered(const std::vector<Frame>& frames, int count, Sizes size) {
  ASSERT_EQ(frames.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(frames[i].opcode, 1);
    ASSERT_EQ(frames[i].payload, numbered(i, size(i))) << "frame " << i;
  }
}

std::vector<Frame> read_texts(Peer& peer, int count) {
  std::vector<Frame> out;
  while (out.size() < std::size_t(count)) {
    auto f = peer.read();
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

void wait_writer(Conn& c) {
  std::optional<WriterEnd> end = run(c.writer_done.wait());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::nullopt);
}

// What the connection task does at its end: drop the sender, wait for the
// writer, close the socket.
void end_connection(const std::shared_ptr<Conn>& conn) {
  conn->sender.reset();
  wait_writer(*conn);
  asio::post(conn->ws.get_executor(), [conn] {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(conn->ws).close(ignored);
  });
}

// Short, medium and long frames: all three length forms.
std::size_t mixed(int i) { return i % 3 == 0 ? 100 : i % 3 == 1 ? 1000 : 80000; }

TEST(Outbox, SlowReaderKeepsItsOrderAndHoldsUpNobody) {
  Server server;
  auto [slow, slow_conn] = server.connect(16 * 1024, 16 * 1024);
  auto [fast, fast_conn] = server.connect(0, 0);

  // About 16 MB for each: far more than the slow peer's buffers hold while
  // it does not read, so its writer is left waiting on a flush.
  constexpr int kFrames = 600;
  for (int i = 0; i < kFrames; ++i) fan_out({slow_conn, fast_conn}, text_frame(numbered(i, mixed(i))));
  expect_numbered(read_texts(*fast, kFrames), kFrames, mixed);
  expect_numbered(read_texts(*slow, kFrames), kFrames, mixed);
  end_connection(slow_conn);
  end_connection(fast_conn);
}

TEST(Outbox, WriterEndsOnlyAfterEverythingQueuedIsWritten) {
  Server server;
  auto [peer, conn] = server.connect(16 * 1024, 16 * 1024);

  constexpr int kFrames = 200;
  auto size = [](int) { return std::size_t(64 * 1024); };
  for (int i = 0; i < kFrames; ++i) conn->sender->push(text_frame(numbered(i, size(i))));
  std::vector<Frame> got;
  std::thread reader([&] { got = peer->read_all(); });
  end_connection(conn);  // at once: most of it is still queued
  reader.join();
  expect_numbered(got, kFrames, size);
}

TEST(Outbox, StreamPongsSlotInBetweenWholeFrames) {
  Server server;
  auto [peer, conn] = server.connect(8 * 1024, 8 * 1024);  // flushes often wait

  constexpr int kFrames = 3000, kPings = 50;
  std::thread pinger([&] {
    for (int i = 0; i < kPings; ++i) {
      peer->send_frame(9, "p" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Broadcast frames and replies pushed by the connection itself, as the
  // server's pong frames are.
  for (int i = 0; i < kFrames; ++i) {
    OutMessage f = text_frame(numbered(i, mixed(i) / 8));
    if (i % 2)
      fan_out({conn}, f);
    else
      conn->sender->push(f);
  }
  std::vector<Frame> texts;
  std::vector<std::string> pongs;
  while (texts.size() < std::size_t(kFrames) || pongs.size() < std::size_t(kPings)) {
    auto f = peer->read();
    ASSERT_TRUE(f) << texts.size() << " texts, " << pongs.size() << " pongs";
    if (f->opcode == 10)
      pongs.push_back(f->payload);
    else
      texts.push_back(std::move(*f));
  }
  pinger.join();
  expect_numbered(texts, kFrames, [](int i) { return mixed(i) / 8; });
  for (int i = 0; i < kPings; ++i) EXPECT_EQ(pongs[i], "p" + std::to_string(i));
  end_connection(conn);
}

// The peer ends the connection while frames keep coming: after a closing
// handshake nothing follows the stream's close frame; after the peer has
// gone the writes fail. Either way the writer ends normally and refuses what comes
// later.
TEST(Outbox, WriterEndsWhenThePeerCloses) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closing handshake");
    Server server;
    auto [peer, conn] = server.connect(0, 0);
    auto size = [](int) { return std::size_t(200); };
    for (int i = 0; i < 10; ++i) conn->sender->push(text_frame(numbered(i, size(i))));
    expect_numbered(read_texts(*peer, 10), 10, size);

    std::vector<Frame> after;
    std::thread reader;
    if (reset) {
      peer.reset();  // the writes that follow fail
    } else {
      peer->send_frame(8, std::string("\x03\xe8", 2));
      reader = std::thread([&] { after = peer->read_all(); });
    }
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) {
      refused = !conn->sender->push(text_frame(numbered(i, size(i))));
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(refused);
    end_connection(conn);
    if (reader.joinable()) {
      reader.join();
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.back().opcode, 8);
      for (std::size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i].opcode, 1);
    }
  }
}

}  // namespace
}  // namespace kestrel::websocket_direct
