// The serve loop and connection tasks over real loopback sockets, with a
// context whose body deadline is short.
#include "drivers/http_direct/server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

namespace kestrel::http_direct {
namespace {

using namespace std::chrono_literals;
using testing::install_log;
using testing::log_lines;
using testing::RecordingSink;

// connect succeeds as soon as the kernel has queued the connection, so a dialled socket may not
// have been accepted yet. The caller closes the descriptor.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void send_text(int fd, std::string_view s) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that ends the
  // process. A failed ASSERT returns from this helper only; the test goes on.
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// What arrives until the peer closes or `wait` passes without data.
std::string read_for(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  std::string out;
  char buf[4096];
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each piece of data, so the whole call can take longer than
    // `wait`.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of stream gives 0 and a reset gives a negative result; both count as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

runtime::task<std::optional<BindResult>> bind_any() {
  // Port 0 lets the kernel pick a free port, which serve_with reads back from the listener.
  std::string address = "127.0.0.1:0";
  co_return co_await bind(std::move(address));
}

// A test ends by sending stop and then calling done.get(), which waits for serve and rethrows its
// exception. Dropping the future would not wait.
struct Running {
  std::uint16_t port = 0;
  runtime::SignalSender stop;
  std::future<void> done;
};

Running serve_with(std::chrono::milliseconds body_timeout, std::size_t max_connections) {
  auto ctx = std::make_shared<const ServerContext>(
      ServerContext{"t", std::make_shared<RecordingSink>(), {}, body_timeout, max_connections, nullptr});
  auto bound = boost::asio::co_spawn(runtime::executor(), bind_any(), boost::asio::use_future).get();
  // Throws if binding gave something other than an acceptor, which ends the test before anything
  // is served.
  auto& listener = std::get<tcp::acceptor>(*bound);
  Running r;
  // Has to come before the listener is moved into serve.
  r.port = listener.local_endpoint().port();
  auto [sender, receiver] = runtime::make_signal();
  r.stop = std::move(sender);
  r.done = boost::asio::co_spawn(runtime::executor(), serve(std::move(listener), ctx, std::move(receiver)),
                                 boost::asio::use_future);
  return r;
}

// The header promises 10 bytes but only 3 follow, so the head is complete and the body stays 7
// bytes short.
constexpr std::string_view kHead =
    "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a";

TEST(Serve, StalledBodyGets408AndTheConnectionCloses) {
  install_log();
  Running r = serve_with(300ms, 64);
  int fd = dial(r.port);
  send_text(fd, kHead);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // The 3 s wait is ten times the body deadline, so running out of it means the server did not
  // answer.
  std::string got = read_for(fd, 3000ms, &closed);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_NE(got.find(R"({"error":"Request body did not arrive within 0.3s"})"), std::string::npos);
  EXPECT_TRUE(closed);
  // The clock here starts after the send, when the server may already be counting its 300 ms; the
  // lower bound leaves 50 ms for that.
  EXPECT_GE(waited, 250ms);
  ::close(fd);
  r.stop.send({});
  r.done.get();
}

TEST(Serve, ShutdownAbortsOpenConnectionsWithoutAnswering) {
  install_log();
  // With a 10 s deadline no 408 can come during the test, so a close is the work of the shutdown.
  Running r = serve_with(10s, 64);
  int mid_body = dial(r.port);
  send_text(mid_body, kHead);
  int idle = dial(r.port);
  // Besides checking for silence, this gives the server 200 ms to accept both connections and read
  // the head.
  EXPECT_EQ(read_for(mid_body, 200ms), "");
  r.stop.send({});
  r.done.get();
  bool closed = false;
  // An empty result with closed set means the connection ended without a response.
  EXPECT_EQ(read_for(mid_body, 2000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(read_for(idle, 2000ms, &closed), "");
  EXPECT_TRUE(closed);
  ::close(mid_body);
  ::close(idle);
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "t: Shutdown signal received");
}

TEST(Serve, FullServerGivesTheLongestWaitForAHeadsPlaceToANewConnection) {
  install_log();
  Running r = serve_with(10s, 2);
  int a = dial(r.port);
  // The pause makes a's wait clearly longer than b's; without it the order of the two could be a
  // matter of chance.
  std::this_thread::sleep_for(50ms);
  int b = dial(r.port);
  // The partial head does not make b a request under way: it could still lose its place, but a
  // comes first.
  send_text(b, "OPT");  // a head begun but not complete
  std::this_thread::sleep_for(100ms);
  // Third connection with a limit of two, so one of the waiting ones has to go.
  int late = dial(r.port);
  send_text(late, "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = read_for(late, 1s);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << got;
  bool closed = false;
  EXPECT_EQ(read_for(a, 300ms, &closed), "");
  EXPECT_TRUE(closed);  // it had waited longest
  // Completes "OPT" to "OPTIONS", which shows that b kept both its connection and the bytes
  // already sent.
  send_text(b, "IONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  got = read_for(b, 1s);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << got;
  for (int fd : {a, b, late}) ::close(fd);
  r.stop.send({});
  r.done.get();
}

// Counterpart of the test before: once a head is complete its connection is not given up, and a
// newcomer waits until a place is free.
TEST(Serve, RequestsUnderWayKeepTheirPlace) {
  install_log();
  Running r = serve_with(10s, 2);
  int a = dial(r.port), b = dial(r.port);
  send_text(a, kHead);  // heads complete, bodies still arriving
  send_text(b, kHead);
  std::this_thread::sleep_for(100ms);
  int late = dial(r.port);
  send_text(late, "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Not answered, but not lost either: the same request gets its 204 once closing a has made room.
  // The 10 s body deadline is too far off to free a place by itself.
  EXPECT_EQ(read_for(late, 300ms), "");
  ::close(a);
  std::string got = read_for(late, 1s);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << got;
  ::close(b);
  ::close(late);
  r.stop.send({});
  r.done.get();
}

}  // namespace
}  // namespace kestrel::http_direct
