#include "drivers/local_socket/outbox.hpp"
#include "support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <thread>

namespace kestrel::local_socket {
namespace {

using namespace runtime::testing;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// One client: an outbox on one end of a socket pair, its writer task, and a
// reader on the other end that collects what arrives.
struct Client {
  int fds[2];
  std::shared_ptr<Outbox> box;
  std::shared_ptr<std::promise<void>> writer_done = std::make_shared<std::promise<void>>();
  std::shared_future<void> writer_ended = writer_done->get_future().share();

  explicit Client(int send_buffer = 0) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (send_buffer) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    auto socket = std::make_shared<Socket>(runtime::io(), asio::local::stream_protocol(), fds[0]);
    box = std::make_shared<Outbox>(fds[0]);
    runtime::spawn(writer(box, std::move(socket), writer_done));
  }
  // The writer owns (and closes) its end; wait for it so no descriptor is
  // closed after its number was reused.
  ~Client() {
    box->close();
    writer_ended.wait();
    ::close(fds[1]);
  }

  static runtime::task<void> writer(std::shared_ptr<Outbox> box, std::shared_ptr<Socket> socket,
                                    std::shared_ptr<std::promise<void>> done) {
    std::vector<asio::const_buffer> buffers;
    while (auto batch = co_await box->next_batch()) {
      buffers.clear();
      for (const auto& line : *batch) buffers.emplace_back(asio::buffer(*line));
      auto [ec, n] = co_await asio::async_write(*socket, buffers, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      box->batch_written();
    }
    box->writer_ended();
    boost::system::error_code ignored;
    socket->shutdown(Socket::shutdown_send, ignored);
    socket.reset();
    done->set_value();
  }

  // Reads until end of stream, pausing now and then so the socket fills up.
  std::string read_all(bool slow) {
    std::string got;
    char buf[4096];
    for (int i = 0;; ++i) {
      ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (slow && i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }
};

Outbox::Line numbered(int i, std::size_t size) {
  std::string line = std::to_string(i) + ':' + std::string(size, 'a' + i % 26) + '\n';
  return std::make_shared<const std::string>(std::move(line));
}

// Whatever the mix of flushes, partial sends into a full socket and writer
// hand-overs, every line arrives once, whole and in order.
TEST(Outbox, EveryLineArrivesInOrderThroughFlushesAndAFullSocket) {
  struct Case {
    int send_buffer;
    bool slow_reader;
    int lines;
  } cases[] = {{0, false, 20000}, {4096, true, 3000}, {4096, false, 20000}};
  for (const auto& c : cases) {
    Client client(c.send_buffer);
    auto flusher = std::make_shared<Flusher>();
    std::string expected;
    std::thread pusher([&] {
      for (int i = 0; i < c.lines; ++i) {
        auto line = numbered(i, static_cast<std::size_t>(i * 37 % 3000));
        expected += *line;
        ASSERT_NE(client.box->push(line), Outbox::Pushed::Closed);
        // Flushes both per line and in rounds, as a burst of publishes does.
        flusher->add(client.box);
        if (i % 7 == 0) flusher->flush_soon();
      }
      flusher->flush_soon();
      client.box->close();
    });
    std::string got = client.read_all(c.slow_reader);
    pusher.join();
    ASSERT_EQ(got.size(), expected.size()) << "send buffer " << c.send_buffer;
    EXPECT_TRUE(got == expected) << "send buffer " << c.send_buffer;
  }
}

// A push after the writer has ended is refused; closing with lines queued
// writes them all before the end of stream.
TEST(Outbox, CloseDrainsThenRefuses) {
  Client client(4096);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(client.box->push(numbered(i, 500)), i == 0 ? Outbox::Pushed::NeedsFlush : Outbox::Pushed::Queued);
  client.box->close();
  std::string got = client.read_all(false);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 200);
  client.writer_ended.wait();
  EXPECT_EQ(client.box->push(numbered(0, 1)), Outbox::Pushed::Closed);
}

// A flush into a peer that has gone hands the failure to the writer, which
// ends; later pushes are refused.
TEST(Outbox, FailedSendEndsTheWriter) {
  Client client;
  ::shutdown(client.fds[1], SHUT_RD);
  ::close(client.fds[1]);
  client.fds[1] = ::open("/dev/null", O_RDONLY);
  auto flusher = std::make_shared<Flusher>();
  for (int i = 0; i < 3; ++i) {
    if (client.box->push(numbered(i, 10)) == Outbox::Pushed::NeedsFlush) flusher->add(client.box);
  }
  flusher->flush_soon();
  ASSERT_EQ(client.writer_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(client.box->push(numbered(9, 10)), Outbox::Pushed::Closed);
}

}  // namespace
}  // namespace kestrel::local_socket
