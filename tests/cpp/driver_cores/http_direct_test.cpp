// The HTTP direct server over loopback TCP: many keep-alive clients posting
// at once, some with a refused origin, and a stop while requests flow
// followed by a restart on the same port.
#include "../http_direct/report_sink.hpp"
#include "drivers/http_direct/server.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <map>

namespace kestrel::driver_cores {
namespace {

namespace json = boost::json;
namespace hd = http_direct;

// Records each envelope per client ("c") in arrival order; every few
// deliveries it yields to the runtime first, so connections overlap inside it.
class RecordingSink final : public testing::ReportSink {
 public:
  runtime::task<std::optional<std::string>> deliver_and_report(std::string json, std::string, DeliveryErrorLog,
                                                               std::string, std::shared_ptr<void>) const override {
    if (count_.fetch_add(1) % 4 == 0)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    delivered_.push_back(std::move(json));
    co_return std::nullopt;
  }
  std::map<std::int64_t, std::vector<std::int64_t>> by_client() const {
    std::lock_guard lock(mutex_);
    std::map<std::int64_t, std::vector<std::int64_t>> out;
    for (const auto& text : delivered_) {
      json::object obj = parse(text).as_object();
      out[obj.at("c").as_int64()].push_back(obj.at("i").as_int64());
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return delivered_.size();
  }

 private:
  mutable std::atomic<std::uint64_t> count_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::string> delivered_;
};

// One keep-alive connection; post() sends a request and reads its response.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool connected() const { return connected_; }

  // The status code, or 0 when the connection ended first.
  int post(const std::string& body, const std::string& origin = {}) {
    std::string request = "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return 0;
      rest.remove_prefix(std::size_t(n));
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buffer_.substr(0, head_end);
    std::size_t length = 0;
    if (auto at = lowercase(head).find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return 0;
    buffer_.erase(0, head_end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

 private:
  static std::string lowercase(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, std::size_t(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string body(int c, int i) { return fmt::format(R"({{"type":"e","c":{},"i":{}}})", c, i); }

struct Server {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::uint16_t port = free_port();
  std::unique_ptr<Host> host;
  explicit Server(const std::string& name)
      : host(std::make_unique<Host>(std::make_unique<hd::HttpDirectServer>(
            name, "127.0.0.1", port, std::vector<std::string>{"http://app.example"}, sink))) {}
};

TEST(HttpDirectCore, KeepAliveClientsPostConcurrently) {
  Watchdog watchdog(120s);
  Server server("http-load");
  ASSERT_EQ(server.host->start(), std::nullopt);
  EXPECT_EQ(server.host->status(), "RUNNING");
  EXPECT_EQ(server.host->publish("{}"), PublishRefusal::InboundOnly);

  // Every fourth client names an origin that is not allowed: refused, never delivered.
  constexpr int kClients = 16, kRequests = 100;
  std::vector<std::vector<int>> codes(kClients);
  std::vector<std::function<void()>> work;
  for (int k = 0; k < kClients; ++k)
    work.emplace_back([&, k] {
      std::string origin = k % 4 == 3 ? "http://evil.example" : k % 2 ? "http://app.example" : "";
      auto client = std::make_unique<HttpClient>(server.port);
      for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client->connected());
        codes[k].push_back(client->post(body(k, i), origin));
        // A refusal leaves the body unread, so that connection ends.
        if (codes[k].back() != 202) client = std::make_unique<HttpClient>(server.port);
      }
    });
  in_parallel(work);

  auto got = server.sink->by_client();
  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE("client " + std::to_string(k));
    bool refused = k % 4 == 3;
    EXPECT_EQ(codes[k], std::vector<int>(kRequests, refused ? 403 : 202));
    if (refused) {
      EXPECT_FALSE(got.contains(k));
    } else {
      EXPECT_EQ(got[k], upto(kRequests));
    }
  }
  EXPECT_EQ(server.sink->size(), std::size_t(kRequests * (kClients - kClients / 4)));
  server.host->stop();
}

TEST(HttpDirectCore, StopWhileRequestsFlowThenRestartOnTheSamePort) {
  Watchdog watchdog(120s);
  const std::string name = "http-restart";
  Server server(name);
  std::map<std::int64_t, std::int64_t> next;  // per client: the next number it sends

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(server.host->start(), std::nullopt);
    constexpr int kClients = 8;
    // Clients post until their connection is aborted by the stop; a 202 must
    // mean delivered, and a request cut off may or may not have been.
    std::vector<int> accepted(kClients, 0);
    std::atomic<int> connected{0};
    std::vector<std::function<void()>> work;
    for (int k = 0; k < kClients; ++k)
      work.emplace_back([&, k] {
        HttpClient client(server.port);
        ASSERT_TRUE(client.connected());
        ++connected;
        for (int i = 0;; ++i) {
          int code = client.post(body(round * 100 + k, i));
          if (code == 0) break;
          ASSERT_EQ(code, 202);
          ++accepted[k];
        }
      });
    work.emplace_back([&] {
      // Every client connects before the stop, however late its thread starts.
      EXPECT_TRUE(eventually([&] { return connected.load() == kClients; }));
      EXPECT_TRUE(eventually([&] { return server.sink->size() >= std::size_t((round + 1) * 300); }));
      server.host->stop();
      EXPECT_EQ(server.host->status(), "STOPPED");
    });
    in_parallel(work);

    auto got = server.sink->by_client();
    for (int k = 0; k < kClients; ++k) {
      const auto& seq = got[round * 100 + k];
      ASSERT_GE(seq.size(), std::size_t(accepted[k])) << "client " << k;
      ASSERT_LE(seq.size(), std::size_t(accepted[k] + 1)) << "client " << k;
      for (std::size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], std::int64_t(i)) << "client " << k;
    }
  }
  EXPECT_EQ(problems(name), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrel::driver_cores
