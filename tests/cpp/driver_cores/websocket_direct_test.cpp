// The direct WebSocket server and the engine transport over loopback TCP:
// plain connections exchanging frames while host threads publish and change
// topics, engine transports linking two drivers under the sender rule, and
// stops while traffic flows followed by restarts and reconnection.
#include "drivers/engine_transport/client.hpp"
#include "drivers/websocket_direct/server.hpp"
#include "support.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

namespace kestrel::driver_cores {
namespace {

namespace json = boost::json;
namespace wd = websocket_direct;

std::unique_ptr<Host> server_host(const std::string& name, std::uint16_t port) {
  return std::make_unique<Host>(std::make_unique<wd::WebSocketDirectServer>(name, "127.0.0.1", port, sink()));
}

std::unique_ptr<Host> transport_host(const std::string& name, std::uint16_t port, const std::string& own_engine,
                                     const std::string& peer_engine) {
  std::string identify = fmt::format(R"({{"type":"identify","payload":{{"engine_id":"{}"}}}})", own_engine);
  return std::make_unique<Host>(std::make_unique<engine_transport::WebSocketDirectClient>(
      name, "127.0.0.1", port, sink(), engine_transport::EngineTransport{peer_engine, identify}));
}

std::string envelope(const std::string& sender, const char* key, int who, int i) {
  return fmt::format(R"({{"type":"x","payload":{{"sender":{{"engine_id":"{}"}},"{}":{},"i":{}}}}})", sender, key, who,
                     i);
}

// The delivered texts of source whose "type" is type.
std::vector<json::object> of_type(const std::string& source, std::string_view type) {
  std::vector<json::object> out;
  for (const auto& text : delivered(source)) {
    json::object obj = parse(text).as_object();
    if (auto* t = obj.if_contains("type"); t && t->is_string() && t->get_string() == type) out.push_back(obj);
  }
  return out;
}

// Per value of payload[key], the "i" values in delivery order.
std::map<std::int64_t, std::vector<std::int64_t>> sequences(const std::vector<json::object>& envelopes,
                                                            const char* key) {
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (const auto& e : envelopes) {
    const auto& payload = e.at("payload").as_object();
    out[payload.at(key).as_int64()].push_back(payload.at("i").as_int64());
  }
  return out;
}

std::size_t count_with(const std::vector<std::string>& lines, std::string_view part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(WebSocketDirectCore, ConnectionsExchangeWhileHostThreadsPublish) {
  Watchdog watchdog(120s);
  const std::string name = "wsd-traffic";
  std::uint16_t port = free_port();
  auto host = server_host(name, port);
  ASSERT_EQ(host->start(), std::nullopt);
  EXPECT_EQ(host->status(), "RUNNING");

  // Every third client takes topic "t"; a hello after the frame tells that the
  // connection is in the table with its topics.
  constexpr int kClients = 12, kFrames = 120, kPerPublisher = 100, kToggles = 40;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.push_back(std::make_unique<WsClient>(port, k % 2 ? "/ws/engines/events?v=1" : "/"));
    ASSERT_TRUE(clients.back()->open());
    if (k % 3 == 0) {
      ASSERT_TRUE(clients.back()->send(R"({"type":"subscribe","topic":"t","payload":{}})"));
    }
    ASSERT_TRUE(clients.back()->send(fmt::format(R"({{"c":{},"hello":true}})", k)));
  }
  ASSERT_TRUE(wait_delivered(name, kClients));

  // Publisher 0 without a topic, 1 on "t", 2 on "u", which a host thread
  // keeps adding to and removing from every connection.
  const std::vector<std::optional<std::string>> topics = {std::nullopt, "t", "u"};
  std::vector<std::map<std::int64_t, std::vector<std::int64_t>>> got(kClients);
  std::vector<std::vector<std::int64_t>> pongs(kClients);
  std::atomic<int> publishers_done{0};
  std::vector<std::function<void()>> work;
  for (int k = 0; k < kClients; ++k)
    work.emplace_back([&, k] {
      WsClient& c = *clients[k];
      for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(c.send(fmt::format(R"({{"c":{},"i":{}}})", k, i)));
        if (i % 10 == 0) {
          ASSERT_TRUE(c.send(fmt::format(R"({{"type":"ping","id":{}}})", i)));
        }
      }
      ASSERT_TRUE(c.send(fmt::format(R"({{"type":"ping","id":"last"}})")));
      // Read until both the last pong and the end marker have come.
      for (bool end = false, last = false; !end || !last;) {
        auto text = c.read();
        ASSERT_TRUE(text) << "client " << k;
        json::object obj = parse(*text).as_object();
        if (obj.contains("end")) {
          end = true;
        } else if (obj.at("type") == "pong") {
          if (obj.at("id").is_int64())
            pongs[k].push_back(obj.at("id").as_int64());
          else
            last = true;
        } else {
          got[k][obj.at("payload").at("p").as_int64()].push_back(obj.at("payload").at("i").as_int64());
        }
      }
    });
  for (int p = 0; p < 3; ++p)
    work.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i)
        ASSERT_EQ(host->publish(fmt::format(R"({{"type":"b","payload":{{"p":{},"i":{}}}}})", p, i), topics[p]),
                  std::nullopt);
      ++publishers_done;
    });
  work.emplace_back([&] {
    for (int j = 0; j < kToggles; ++j) {
      host->subscribe("u");
      host->unsubscribe("u");
    }
  });
  work.emplace_back([&] {
    EXPECT_TRUE(eventually([&] { return publishers_done.load() == 3; }, 90s));
    ASSERT_EQ(host->publish(R"({"end":true})"), std::nullopt);
  });
  in_parallel(work);

  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE("client " + std::to_string(k));
    EXPECT_EQ(got[k][0], upto(kPerPublisher));
    if (k % 3 == 0)
      EXPECT_EQ(got[k][1], upto(kPerPublisher));
    else
      EXPECT_FALSE(got[k].contains(1));
    // "u" came and went: whatever arrived is in order, without repeats.
    const auto& u = got[k][2];
    EXPECT_TRUE(std::is_sorted(u.begin(), u.end()) && std::adjacent_find(u.begin(), u.end()) == u.end());
    std::vector<std::int64_t> expected_pongs;
    for (int i = 0; i < kFrames; i += 10) expected_pongs.push_back(i);
    EXPECT_EQ(pongs[k], expected_pongs);
  }
  ASSERT_TRUE(wait_delivered(name, kClients * (1 + kFrames)));
  std::map<std::int64_t, std::vector<std::int64_t>> inbound;
  for (const auto& text : delivered(name)) {
    json::object obj = parse(text).as_object();
    if (obj.contains("i")) inbound[obj.at("c").as_int64()].push_back(obj.at("i").as_int64());
  }
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(inbound[k], upto(kFrames)) << "client " << k;
  EXPECT_EQ(delivered(name).size(), std::size_t(kClients * (1 + kFrames)));
  EXPECT_EQ(problems(name, log::Level::Warning), std::vector<std::string>{});
  for (auto& c : clients) c->close();
  host->stop();
}

TEST(WebSocketDirectCore, EngineTransportsLinkTwoDriversUnderTheSenderRule) {
  Watchdog watchdog(120s);
  const std::string server = "wsd-hub";
  std::uint16_t port = free_port();
  auto hub = server_host(server, port);
  ASSERT_EQ(hub->start(), std::nullopt);

  constexpr int kLinks = 4, kPerLink = 150, kHubPublishers = 2, kPerHub = 100, kForgeEvery = 25;
  std::vector<std::unique_ptr<Host>> links;
  for (int k = 0; k < kLinks; ++k)
    links.push_back(transport_host("wsd-link-" + std::to_string(k), port, "eng-" + std::to_string(k), "hub-engine"));
  {
    std::vector<std::function<void()>> starts;
    for (int k = 0; k < kLinks; ++k) starts.emplace_back([&, k] { EXPECT_EQ(links[k]->start(), std::nullopt); });
    in_parallel(starts);
  }
  // Each side sees the link come up: the hub once per engine, each link once.
  ASSERT_TRUE(wait_delivered(server, kLinks));
  std::set<std::string> up;
  for (const auto& e : of_type(server, "engine_transport_up"))
    up.insert(std::string(e.at("payload").at("engine_id").as_string()));
  EXPECT_EQ(up, (std::set<std::string>{"eng-0", "eng-1", "eng-2", "eng-3"}));
  for (int k = 0; k < kLinks; ++k) {
    std::string source = "wsd-link-" + std::to_string(k);
    ASSERT_TRUE(wait_delivered(source, 1));
    EXPECT_EQ(delivered(source)[0], R"({"type":"engine_transport_up","payload":{"engine_id":"hub-engine"}})");
  }

  // Links publish as their own engine, now and then naming another; the hub
  // broadcasts as itself, now and then naming another.
  std::vector<std::function<void()>> work;
  for (int k = 0; k < kLinks; ++k)
    work.emplace_back([&, k] {
      for (int i = 0; i < kPerLink; ++i) {
        if (i % kForgeEvery == 0) {
          ASSERT_EQ(links[k]->publish(envelope("mallory", "k", k, -1)), std::nullopt);
        }
        ASSERT_EQ(links[k]->publish(envelope("eng-" + std::to_string(k), "k", k, i)), std::nullopt);
      }
    });
  for (int p = 0; p < kHubPublishers; ++p)
    work.emplace_back([&, p] {
      for (int i = 0; i < kPerHub; ++i) {
        if (i % kForgeEvery == 0) {
          ASSERT_EQ(hub->publish(envelope("mallory", "p", p, -1)), std::nullopt);
        }
        ASSERT_EQ(hub->publish(envelope("hub-engine", "p", p, i)), std::nullopt);
      }
    });
  in_parallel(work);

  ASSERT_TRUE(wait_delivered(server, kLinks + kLinks * kPerLink));
  auto at_hub = sequences(of_type(server, "x"), "k");
  for (int k = 0; k < kLinks; ++k) EXPECT_EQ(at_hub[k], upto(kPerLink)) << "link " << k;
  for (int k = 0; k < kLinks; ++k) {
    std::string source = "wsd-link-" + std::to_string(k);
    ASSERT_TRUE(wait_delivered(source, 1 + kHubPublishers * kPerHub));
    auto at_link = sequences(of_type(source, "x"), "p");
    for (int p = 0; p < kHubPublishers; ++p) EXPECT_EQ(at_link[p], upto(kPerHub)) << source << " publisher " << p;
    EXPECT_EQ(count_with(problems(source, log::Level::Warning), "names engine mallory"),
              std::size_t(kHubPublishers * kPerHub / kForgeEvery));
  }
  EXPECT_EQ(count_with(problems(server, log::Level::Warning), "names engine mallory"),
            std::size_t(kLinks * kPerLink / kForgeEvery));
  // Nothing forged got through; only the up events and the numbered envelopes did.
  EXPECT_EQ(delivered(server).size(), std::size_t(kLinks + kLinks * kPerLink));

  for (auto& l : links) l->stop();
  ASSERT_TRUE(eventually([&] { return of_type(server, "engine_transport_down").size() == kLinks; }));
  hub->stop();
}

// A stop drops the server's connections from its table but leaves their
// sockets open: clients stop receiving, the hub refuses publishes, and what a
// connection still sends is judged without its engine id. The link is started
// before the hub exists, so it first retries until the hub comes up.
TEST(WebSocketDirectCore, StopsWhileTrafficFlowsThenRestartAndRelink) {
  Watchdog watchdog(150s);
  const std::string server = "wsd-restart";
  const std::string link_name = "wsd-restart-link";
  std::uint16_t port = free_port();
  auto hub = server_host(server, port);
  auto link = transport_host(link_name, port, "eng-r", "hub-r");
  auto first = link->start();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(fmt::format("could not connect to ws://127.0.0.1:{}/: ", port))) << *first;
  EXPECT_EQ(link->status(), "ERROR");
  ASSERT_EQ(hub->start(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return of_type(link_name, "engine_transport_up").size() == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return of_type(server, "engine_transport_up").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return link->status() == "RUNNING"; }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.push_back(std::make_unique<WsClient>(port, "/"));
      ASSERT_TRUE(clients.back()->open());
      ASSERT_TRUE(clients.back()->send(R"({"type":"hello"})"));
    }
    ASSERT_TRUE(eventually([&] { return of_type(server, "hello").size() == std::size_t((round + 1) * kClients); }));
    std::size_t link_before = of_type(server, "x").size();

    // Clients read until the test ends their connection; the hub publishes
    // until the stop refuses it; the link publishes throughout.
    std::atomic<bool> stopped{false};
    std::vector<std::vector<std::int64_t>> got(kClients);
    std::vector<std::function<void()>> work;
    for (int k = 0; k < kClients; ++k)
      work.emplace_back([&, k] {
        while (auto text = clients[k]->read()) got[k].push_back(parse(*text).at("payload").at("i").as_int64());
      });
    work.emplace_back([&] {
      for (int i = 0;; ++i) {
        if (auto refused = hub->publish(envelope("hub-r", "p", round, i))) {
          EXPECT_EQ(*refused, PublishRefusal::NotRunning);
          return;
        }
      }
    });
    work.emplace_back([&] {
      for (int i = 0; !stopped.load(); ++i) ASSERT_EQ(link->publish(envelope("eng-r", "k", round, i)), std::nullopt);
    });
    work.emplace_back([&] {
      EXPECT_TRUE(eventually([&] { return of_type(server, "x").size() >= link_before + 100; }));
      hub->stop();
      EXPECT_EQ(hub->status(), "STOPPED");
      std::this_thread::sleep_for(100ms);
      stopped.store(true);
      for (auto& c : clients) c->abort();
    });
    in_parallel(work);

    // Every client got a gapless run from the first broadcast after it joined.
    for (int k = 0; k < kClients; ++k) {
      ASSERT_FALSE(got[k].empty()) << "client " << k;
      EXPECT_EQ(got[k], upto(int(got[k].front() + got[k].size()), int(got[k].front()))) << "client " << k;
    }
    // What the link sent reached the hub as a gapless prefix; after the stop
    // its frames name an engine its (forgotten) connection does not have.
    auto before = sequences(of_type(server, "x"), "k")[round];
    EXPECT_EQ(before, upto(int(before.size())));
    EXPECT_EQ(hub->publish("{}"), PublishRefusal::NotRunning);
    EXPECT_EQ(of_type(server, "engine_transport_down").size(), 0u);

    // Stop the link, restart the hub and start the link again at once, while
    // its old loop is still closing: the pair carries envelopes both ways, in
    // order, and the old loop's end leaves the new start running.
    link->stop();
    EXPECT_EQ(link->status(), "STOPPED");
    ASSERT_EQ(hub->start(), std::nullopt);
    ASSERT_EQ(link->start(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return of_type(link_name, "engine_transport_up").size() == std::size_t(round + 2); }));
    ASSERT_TRUE(eventually([&] { return of_type(server, "engine_transport_up").size() == std::size_t(round + 2); }));
    constexpr int kAfter = 50;
    for (int i = 0; i < kAfter; ++i) {
      ASSERT_EQ(link->publish(envelope("eng-r", "k", 100 + round, i)), std::nullopt);
      ASSERT_EQ(hub->publish(envelope("hub-r", "p", 100 + round, i)), std::nullopt);
    }
    ASSERT_TRUE(eventually([&] { return sequences(of_type(server, "x"), "k")[100 + round].size() == kAfter; }));
    ASSERT_TRUE(eventually([&] { return sequences(of_type(link_name, "x"), "p")[100 + round].size() == kAfter; }));
    EXPECT_EQ(sequences(of_type(server, "x"), "k")[100 + round], upto(kAfter));
    EXPECT_EQ(sequences(of_type(link_name, "x"), "p")[100 + round], upto(kAfter));
    // Past the old loop's closing grace, the link still runs and carries.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(link->status(), "RUNNING");
    ASSERT_EQ(link->publish(envelope("eng-r", "k", 150 + round, 0)), std::nullopt);
    ASSERT_TRUE(eventually([&] { return sequences(of_type(server, "x"), "k")[150 + round].size() == 1; }));
  }

  // Stopping the link while it publishes: the hub sees it go.
  std::atomic<bool> refused{false};
  std::thread publisher([&] {
    for (int i = 0; !refused.load(); ++i)
      if (link->publish(envelope("eng-r", "k", 200, i))) refused.store(true);
  });
  std::this_thread::sleep_for(50ms);
  link->stop();
  publisher.join();
  EXPECT_TRUE(eventually([&] { return of_type(server, "engine_transport_down").size() == 1; }));
  auto last = sequences(of_type(server, "x"), "k")[200];
  EXPECT_EQ(last, upto(int(last.size())));
  hub->stop();
}

}  // namespace
}  // namespace kestrel::driver_cores
