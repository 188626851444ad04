// The cloud events client against a WebSocket service run in the test: many
// clients receiving inbound envelopes while host threads publish and change
// subscriptions, and a stop while traffic flows followed by a restart.
#include "drivers/websocket_api/client.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <map>
#include <set>

namespace kestrel::driver_cores {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// The events service: records every frame of every connection, and sends
// each new connection `inbound` envelopes, every other one with white space.
class FakeService {
 public:
  // connections() hands out copies, so a test examines a snapshot without holding the lock. closed
  // is set on any read error, whether the peer closed properly or just dropped.
  struct Connection {
    std::string target;
    std::vector<std::string> frames;
    bool closed = false;
  };

  // Port 0 lets the system pick a free port, which is read back for url(). Two threads run the
  // context, so handlers of one connection need a strand to keep them apart.
  explicit FakeService(int inbound) : inbound_(inbound), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // stop() makes run() return even with sessions still open, and joining before the members go
  // away keeps the threads from using destroyed state.
  ~FakeService() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", port_, path); }

  // The connections opened to target, in order.
  std::vector<Connection> connections(const std::string& target) {
    std::lock_guard lock(mutex_);
    std::vector<Connection> out;
    for (const auto& c : connections_)
      if (c.target == target) out.push_back(c);
    return out;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Every socket gets its own strand, which its reading and writing coroutines share. as_tuple
      // returns errors as values, so a failed accept ends the loop without an exception.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Shared between this coroutine and send_inbound, either of which may finish first.
    auto ws = std::make_shared<beast::websocket::stream<tcp::socket>>(std::move(socket));
    beast::flat_buffer head;
    beast::http::request<beast::http::empty_body> request;
    // The upgrade request is read separately from the handshake because its target is what
    // identifies the connection; async_accept then answers the request already read.
    auto [rec, rn] =
        co_await beast::http::async_read(ws->next_layer(), head, request, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [aec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      // Recorded after the handshake, so a connection that shows up here is an accepted WebSocket.
      connections_.push_back({std::string(request.target()), {}, false});
      // An index rather than a reference: another session's push_back may move the vector's
      // elements.
      index = connections_.size() - 1;
    }
    auto ex = co_await asio::this_coro::executor;
    // Runs on the same strand as the read loop below. A Beast stream allows one read and one write
    // at a time, provided they are not started from different threads at once.
    asio::co_spawn(ex, send_inbound(ws), asio::detached);
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // Taken after the co_await and released at the end of the pass, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      if (ec) {
        connections_[index].closed = true;
        break;
      }
      connections_[index].frames.push_back(beast::buffers_to_string(buffer.data()));
    }
  }

  asio::awaitable<void> send_inbound(std::shared_ptr<beast::websocket::stream<tcp::socket>> ws) {
    for (int i = 0; i < inbound_; ++i) {
      // Odd envelopes carry spaces and a newline, even ones are compact. The first test expects
      // both as compact text: number 1 must arrive as {"type":"ev","payload":{"n":1}}.
      std::string text = i % 2 ? fmt::format("{{ \"type\": \"ev\",\n \"payload\": {{ \"n\": {} }} }}", i)
                               : fmt::format(R"({{"type":"ev","payload":{{"n":{}}}}})", i);
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  int inbound_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_
};

std::unique_ptr<Host> api_host(const std::string& name, const std::string& url, std::vector<std::string> topics) {
  return std::make_unique<Host>(
      std::make_unique<websocket_api::WebSocketApiClient>(name, sink(), std::nullopt, url, topics));
}

// Compared with the recorded frames as text, so field order and the empty payload matter.
std::string sub_frame(const char* type, const std::string& topic) {
  return fmt::format(R"({{"type":"{}","topic":"{}","payload":{{}}}})", type, topic);
}

// The publish frames of a connection: per publisher, the "i" values in order,
// each frame's topic checked against topic_of(p).
std::map<std::int64_t, std::vector<std::int64_t>> publishes(const std::vector<std::string>& frames,
                                                            const std::function<json::value(std::int64_t)>& topic_of,
                                                            std::int64_t round = -1) {
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (const auto& text : frames) {
    json::object f = parse(text).as_object();
    if (f.at("type") != "e") continue;
    const auto& payload = f.at("payload").as_object();
    // The default of -1 turns the filter off, so payloads without "r" are accepted. The restart
    // test needs the filter because one connection can carry both a batch and the next round's
    // traffic.
    if (round >= 0 && payload.at("r").as_int64() != round) continue;
    std::int64_t p = payload.at("p").as_int64();
    // at() throws when the key is missing, so a publish without a topic has to carry an explicit
    // null.
    EXPECT_EQ(f.at("topic"), topic_of(p)) << text;
    out[p].push_back(payload.at("i").as_int64());
  }
  return out;
}

TEST(WebSocketApiCore, ClientsPublishSubscribeAndReceiveConcurrently) {
  Watchdog watchdog(120s);
  constexpr int kDrivers = 4, kInbound = 200, kPerPublisher = 150, kTopics = 10;
  FakeService service(kInbound);
  std::vector<std::unique_ptr<Host>> hosts;
  // "t0" is given twice to check that repeated topics are merged: the frames expected further down
  // hold a single subscribe for it.
  for (int k = 0; k < kDrivers; ++k)
    hosts.push_back(api_host("api-" + std::to_string(k), service.url("/drv/" + std::to_string(k)), {"t0", "t1", "t0"}));
  {
    std::vector<std::function<void()>> starts;
    for (int k = 0; k < kDrivers; ++k) starts.emplace_back([&, k] { EXPECT_EQ(hosts[k]->start(), std::nullopt); });
    in_parallel(starts);
  }
  // The remembered topics go out first on a new connection; a change made
  // before they have gone would be sent twice (once remembered, once queued).
  for (int k = 0; k < kDrivers; ++k)
    ASSERT_TRUE(eventually([&] {
      auto c = service.connections("/drv/" + std::to_string(k));
      return c.size() == 1 && c[0].frames.size() >= 2;
    }));

  std::vector<std::function<void()>> work;
  for (int k = 0; k < kDrivers; ++k) {
    for (int p = 0; p < 2; ++p)
      work.emplace_back([&, k, p] {
        // i advances only once the message is accepted, and a retry sends the same text, so
        // refusals leave neither gaps nor changes of order.
        for (int i = 0; i < kPerPublisher; ++i) {
          std::optional<std::string> topic;
          if (p == 0) topic = "x";
          // A subscription change holds the command slot for a moment, and a
          // publish meanwhile is refused: the engine would try again.
          std::string message = fmt::format(R"({{"type":"e","payload":{{"k":{},"p":{},"i":{}}}}})", k, p, i);
          while (auto refused = hosts[k]->publish(message, topic)) ASSERT_EQ(*refused, PublishRefusal::NotRunning);
        }
      });
    // One thread makes all the changes of a driver, which fixes their order: s0 to s9 subscribed,
    // then s0 to s4 unsubscribed.
    work.emplace_back([&, k] {
      for (int j = 0; j < kTopics; ++j) hosts[k]->subscribe("s" + std::to_string(j));
      for (int j = 0; j < kTopics / 2; ++j) hosts[k]->unsubscribe("s" + std::to_string(j));
    });
  }
  in_parallel(work);

  for (int k = 0; k < kDrivers; ++k) {
    SCOPED_TRACE("driver " + std::to_string(k));
    std::string source = "api-" + std::to_string(k);
    EXPECT_EQ(hosts[k]->status(), "RUNNING");
    // Inbound: every envelope, in order, written compactly.
    ASSERT_TRUE(wait_delivered(source, kInbound));
    auto inbound = delivered(source);
    // The wait is satisfied by at least this many; the exact size also excludes duplicates.
    ASSERT_EQ(inbound.size(), std::size_t(kInbound));
    for (int i = 0; i < kInbound; ++i) EXPECT_EQ(inbound[i], fmt::format(R"({{"type":"ev","payload":{{"n":{}}}}})", i));

    // Outbound: the remembered topics first, then everything in queue order.
    const std::string target = "/drv/" + std::to_string(k);
    // 2 remembered topics, 300 publishes, 10 subscribes and 5 unsubscribes: 317 frames.
    const std::size_t expected = 2 + 2 * kPerPublisher + kTopics + kTopics / 2;
    ASSERT_TRUE(eventually([&] {
      auto c = service.connections(target);
      return c.size() == 1 && c[0].frames.size() >= expected;
    }));
    auto frames = service.connections(target)[0].frames;
    EXPECT_EQ(frames.size(), expected);
    // Compared as sets because the two remembered topics may come in either order. The same frame
    // sent twice would shrink the set to one element and fail.
    EXPECT_EQ((std::set<std::string>{frames[0], frames[1]}),
              (std::set<std::string>{sub_frame("subscribe", "t0"), sub_frame("subscribe", "t1")}));
    auto by_publisher =
        publishes(frames, [](std::int64_t p) { return p == 0 ? json::value("x") : json::value(nullptr); });
    EXPECT_EQ(by_publisher[0], upto(kPerPublisher));
    EXPECT_EQ(by_publisher[1], upto(kPerPublisher));
    std::vector<std::string> changes, expected_changes;
    // Starts after the two remembered topics, so what is left besides publishes is exactly the
    // changes made by the work thread.
    for (std::size_t j = 2; j < frames.size(); ++j)
      if (parse(frames[j]).at("type") != "e") changes.push_back(frames[j]);
    for (int j = 0; j < kTopics; ++j) expected_changes.push_back(sub_frame("subscribe", "s" + std::to_string(j)));
    for (int j = 0; j < kTopics / 2; ++j) expected_changes.push_back(sub_frame("unsubscribe", "s" + std::to_string(j)));
    EXPECT_EQ(changes, expected_changes);
    EXPECT_EQ(problems(source, log::Level::Warning), std::vector<std::string>{});
  }
  for (auto& h : hosts) h->stop();
  for (int k = 0; k < kDrivers; ++k)
    EXPECT_TRUE(eventually([&] { return service.connections("/drv/" + std::to_string(k))[0].closed; }));
}

TEST(WebSocketApiCore, StopWhileTrafficFlowsThenRestart) {
  Watchdog watchdog(120s);
  FakeService service(20);
  const std::string name = "api-restart";
  const std::string target = "/restart";
  auto host = api_host(name, service.url(target), {"t0"});
  ASSERT_EQ(host->start(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return service.connections(target).size() == 1; }));
  // This may overtake the remembered topics and be sent twice on the first connection, so that
  // connection's subscribe frames are not checked.
  host->subscribe("s1");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto topic_of = [](std::int64_t) { return json::value(nullptr); };
    // stopping is set before stop() is called, so a refusal seen while it is false is a real
    // failure. stopped follows 50 ms after the call, which keeps the publishers running into the
    // stopped driver.
    std::atomic<bool> stopping{false}, stopped{false};
    std::vector<std::function<void()>> work;
    for (int p = 0; p < 2; ++p)
      work.emplace_back([&, p] {
        // Once the stop is under way, the driver may refuse as not running.
        for (int i = 0; !stopped.load(); ++i) {
          auto refused =
              host->publish(fmt::format(R"({{"type":"e","payload":{{"r":{},"p":{},"i":{}}}}})", round, p, i));
          if (!refused) continue;
          ASSERT_TRUE(stopping.load());
          ASSERT_EQ(*refused, PublishRefusal::NotRunning);
        }
      });
    work.emplace_back([&] {
      // In round 1 the connection already holds 122 frames from the batch after the previous
      // restart, so at least 78 more must arrive before the stop.
      EXPECT_TRUE(eventually([&] { return service.connections(target).back().frames.size() >= 200; }));
      stopping.store(true);
      host->stop();
      std::this_thread::sleep_for(50ms);
      stopped.store(true);
    });
    in_parallel(work);

    // The connection closes; what it carried is a gapless prefix per publisher.
    ASSERT_TRUE(eventually([&] { return service.connections(target).back().closed; }));
    EXPECT_TRUE(eventually([&] { return host->status() == "STOPPED"; }));
    auto carried = publishes(service.connections(target).back().frames, topic_of, round);
    // The received values are compared with a run of their own length: any cut-off point passes,
    // while a gap, a repeat or a publish accepted after a refused one does not.
    for (int p = 0; p < 2; ++p) EXPECT_EQ(carried[p], upto(int(carried[p].size()))) << "publisher " << p;

    // Restart: a new connection re-sends the remembered topics first, then
    // carries a new batch in order.
    ASSERT_EQ(host->start(), std::nullopt);
    // Closed connections stay recorded, so round 0 waits for the second connection and round 1 for
    // the third.
    ASSERT_TRUE(eventually([&] { return service.connections(target).size() == std::size_t(round + 2); }));
    constexpr int kAfter = 60;
    // 10 and 11 cannot be confused with the round numbers 0 and 1 in the traffic above.
    const std::int64_t after_round = 10 + round;
    for (int i = 0; i < kAfter; ++i)
      for (int p = 0; p < 2; ++p)
        ASSERT_EQ(host->publish(fmt::format(R"({{"type":"e","payload":{{"r":{},"p":{},"i":{}}}}})", after_round, p, i)),
                  std::nullopt);
    // Two remembered topics and 2 * 60 publishes make 122 frames.
    ASSERT_TRUE(eventually([&] { return service.connections(target).back().frames.size() >= 2 + 2 * kAfter; }));
    auto frames = service.connections(target).back().frames;
    EXPECT_EQ((std::set<std::string>{frames[0], frames[1]}),
              (std::set<std::string>{sub_frame("subscribe", "t0"), sub_frame("subscribe", "s1")}));
    auto batch = publishes(frames, topic_of, after_round);
    for (int p = 0; p < 2; ++p) EXPECT_EQ(batch[p], upto(kAfter)) << "publisher " << p;
  }
  // Inbound of every connection reached the engine in order.
  ASSERT_TRUE(wait_delivered(name, 3 * 20));
  // The first start and two restarts open three connections with 20 envelopes each. They do not
  // overlap, so envelope 45 is number 5 of the third connection, which is what j % 20 gives.
  auto inbound = delivered(name);
  for (std::size_t j = 0; j < inbound.size(); ++j)
    EXPECT_EQ(parse(inbound[j]).at("payload").at("n").as_int64(), std::int64_t(j % 20));
  EXPECT_EQ(problems(name), std::vector<std::string>{});
  host->stop();
}

}  // namespace
}  // namespace kestrel::driver_cores
