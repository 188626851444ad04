// The local socket server over real Unix-domain sockets: many clients sending
// lines while several host threads publish, topic selection, and a stop while
// traffic flows followed by a restart.
#include "drivers/local_socket/local_socket.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

namespace kestrel::driver_cores {
namespace {

namespace json = boost::json;

// socket_path returns a variant, and std::get throws when it holds something other than a path, so
// a test cannot go on with an unusable path.
std::string path_for(const std::string& engine_id) {
  return std::get<std::filesystem::path>(local_socket::socket_path(engine_id)).native();
}

std::unique_ptr<Host> local_host(const std::string& name, const std::string& engine_id) {
  return std::make_unique<Host>(std::make_unique<local_socket::LocalSocketServer>(name, engine_id, sink()));
}

// A blocking client of the socket.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the address supplies the terminating NUL that the memcpy below leaves out, so the
    // path must be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LineClient() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return connected_; }

  // Writes all of text; false once the peer is gone.
  bool send(std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole test binary. The kernel may take only part of the text, hence the loop.
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line without its newline; nullopt at the end of the stream or
  // when nothing comes for `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 30s) {
    for (;;) {
      // Buffered lines go first: one recv can bring several lines, and polling while one is still
      // buffered could wait for data that has already come.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The wait applies to each poll, so every chunk received starts it afresh. On a timeout a
      // partial line stays in buffer_ for the next call and eof_ stays false.
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // A return of 0 is an orderly end of stream; an error leaves eof_ false, so at_eof() tells
        // the two apart. An unfinished last line is not returned.
        eof_ = n == 0;
        return std::nullopt;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool at_eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Connects n clients and makes each send {"c":k,"hello":true} after its
// frames; once every hello is delivered, every client is in the table with
// its subscriptions applied.
std::vector<std::unique_ptr<LineClient>> connect_clients(const std::string& source, const std::string& path, int n,
                                                         const std::function<std::string(int)>& frames = {}) {
  // Counted before the first connect, because the source may already hold envelopes from earlier
  // rounds.
  std::size_t before = delivered(source).size();
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int k = 0; k < n; ++k) {
    clients.push_back(std::make_unique<LineClient>(path));
    EXPECT_TRUE(clients.back()->connected());
    std::string lines = frames ? frames(k) : std::string();
    lines += fmt::format("{{\"c\":{},\"hello\":true}}\n", k);
    EXPECT_TRUE(clients.back()->send(lines));
  }
  // One hello per client is counted, so the wait proves what it should only while subscribe and
  // unsubscribe lines are not delivered as envelopes themselves.
  EXPECT_TRUE(wait_delivered(source, before + n));
  return clients;
}

// Writes lines {"c":k,"i":i} for i < count in irregular pieces: several lines
// per write, lines split across writes, blank lines between.
void send_numbered(LineClient& client, int k, int count) {
  std::string pending;
  for (int i = 0; i < count; ++i) {
    // For client 0 the first batch is the lines i = 0..4, 14 bytes each, plus a 3-byte blank line
    // after i = 3: 73 bytes, cut at 36, in the middle of the line for i = 2.
    pending += fmt::format("{{\"c\":{},\"i\":{}}}\n", k, i);
    if (i % 7 == 3) pending += "  \n";
    // The second condition flushes a last batch of fewer than five lines; without it those lines
    // would stay in pending and never be sent.
    if (i % 5 == 4 || i == count - 1) {
      std::size_t cut = pending.size() / 2;
      ASSERT_TRUE(client.send(std::string_view(pending).substr(0, cut)));
      ASSERT_TRUE(client.send(std::string_view(pending).substr(cut)));
      pending.clear();
    }
  }
}

// Checks that source received, for every client, its lines 0..count-1 in order
// (after its hello), each with one client id of its own.
void expect_numbered_inbound(const std::string& source, int clients, int count) {
  std::map<std::int64_t, std::vector<std::int64_t>> seen;
  std::map<std::int64_t, std::set<std::string>> ids;
  for (const std::string& text : delivered(source)) {
    json::object obj = parse(text).as_object();
    std::int64_t c = obj.at("c").as_int64();
    ids[c].insert(std::string(obj.at("_client_id").as_string()));
    // The hello has no "i": it counts towards the client's ids but not towards its sequence.
    if (obj.contains("i")) seen[c].push_back(obj.at("i").as_int64());
  }
  std::set<std::string> all_ids;
  for (int k = 0; k < clients; ++k) {
    // operator[] makes an empty entry for a client nobody heard from, so its absence shows as a
    // mismatch rather than an exception.
    EXPECT_EQ(seen[k], upto(count)) << "client " << k;
    // Fatal on purpose: the lines below dereference begin(), which an empty set does not allow.
    ASSERT_EQ(ids[k].size(), 1u) << "client " << k << " has one connection id";
    EXPECT_TRUE(ids[k].begin()->starts_with("unix-"));
    all_ids.insert(*ids[k].begin());
  }
  // Fewer ids than clients would mean that two connections shared one.
  EXPECT_EQ(all_ids.size(), std::size_t(clients));
}

// Reads broadcast lines until `total` have come; per publisher their "i" must
// run 0, 1, 2, ... without a gap. Returns the lines read.
std::vector<json::object> read_broadcasts(LineClient& client, std::size_t total) {
  std::vector<json::object> got;
  while (got.size() < total) {
    auto line = client.read_line();
    // A timeout or an end of stream returns a short result; the per-publisher totals checked by
    // the caller then report what is missing.
    if (!line) break;
    got.push_back(parse(*line).as_object());
  }
  return got;
}

void expect_in_order_per_publisher(const std::vector<json::object>& lines, int publishers, int per_publisher,
                                   const char* what) {
  // next[p] is the one value accepted next from publisher p, so a gap, a repeat or a swap fails at
  // once, while lines of different publishers may interleave freely. The closing loop catches a
  // missing tail.
  std::vector<std::int64_t> next(publishers, 0);
  for (const auto& obj : lines) {
    std::int64_t p = obj.at("p").as_int64();
    ASSERT_EQ(obj.at("i").as_int64(), next[p]) << what << ": publisher " << p;
    ++next[p];
  }
  for (int p = 0; p < publishers; ++p) EXPECT_EQ(next[p], per_publisher) << what << ": publisher " << p;
}

TEST(LocalSocketCore, ClientsSendWhileHostThreadsPublish) {
  const std::string name = "ls-traffic";
  auto host = local_host(name, "traffic");
  ASSERT_EQ(host->start(), std::nullopt);
  EXPECT_EQ(host->status(), "RUNNING");
  const std::string path = path_for("traffic");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  constexpr int kClients = 16, kLines = 150, kPublishers = 4, kPerPublisher = 120;
  // All clients are registered before the first publish, so each one is owed the full 4 * 120 =
  // 480 broadcasts.
  auto clients = connect_clients(name, path, kClients);

  std::vector<std::vector<json::object>> received(kClients);
  std::vector<std::function<void()>> work;
  for (int k = 0; k < kClients; ++k)
    work.emplace_back([&, k] {
      // The client sends all its lines before it reads any, so broadcasts published meanwhile have
      // to wait for it. Each thread writes only its own element of received, which needs no lock.
      send_numbered(*clients[k], k, kLines);
      received[k] = read_broadcasts(*clients[k], kPublishers * kPerPublisher);
    });
  for (int p = 0; p < kPublishers; ++p)
    work.emplace_back([&, p] {
      for (int i = 0; i < kPerPublisher; ++i)
        ASSERT_EQ(host->publish(fmt::format("{{\"p\":{},\"i\":{}}}", p, i)), std::nullopt);
    });
  in_parallel(work);

  for (int k = 0; k < kClients; ++k)
    expect_in_order_per_publisher(received[k], kPublishers, kPerPublisher, ("client " + std::to_string(k)).c_str());
  // 16 clients with one hello and 150 lines each make 2416 envelopes.
  ASSERT_TRUE(wait_delivered(name, kClients * (1 + kLines)));
  expect_numbered_inbound(name, kClients, kLines);
  EXPECT_EQ(problems(name, log::Level::Warning), std::vector<std::string>{});

  host->stop();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
}

TEST(LocalSocketCore, TopicsSelectClientsUnderConcurrentPublishes) {
  const std::string name = "ls-topics";
  auto host = local_host(name, "topics");
  ASSERT_EQ(host->start(), std::nullopt);
  const std::string path = path_for("topics");

  // Even clients take "a", odd ones "b"; every client took "c" and left it.
  constexpr int kClients = 10, kPerTopic = 80;
  // The hello that connect_clients adds comes after these three lines, so its delivery shows that
  // they were processed.
  auto clients = connect_clients(name, path, kClients, [](int k) {
    return fmt::format(
        "{{\"type\":\"subscribe\",\"topic\":\"{}\"}}\n{{\"type\":\"subscribe\",\"topic\":\"c\"}}\n"
        "{{\"type\":\"unsubscribe\",\"topic\":\"c\"}}\n",
        k % 2 ? "b" : "a");
  });

  // The index doubles as the publisher number "p": 0 sends to "a", 1 to "b", 2 to "c", and 3
  // without a topic, which goes to every client.
  const std::vector<std::optional<std::string>> topics = {"a", "b", "c", std::nullopt};
  std::vector<std::function<void()>> publishers;
  for (int p = 0; p < int(topics.size()); ++p)
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPerTopic; ++i)
        ASSERT_EQ(host->publish(fmt::format("{{\"p\":{},\"i\":{}}}", p, i), topics[p]), std::nullopt);
    });
  in_parallel(publishers);
  // Sent after all publishers are joined and without a topic, so it is the last line for every
  // client. Reading up to it shows that unwanted lines are absent without waiting for a timeout.
  ASSERT_EQ(host->publish(R"({"end":true})"), std::nullopt);

  for (int k = 0; k < kClients; ++k) {
    std::map<std::int64_t, std::vector<std::int64_t>> by_publisher;
    for (;;) {
      auto line = clients[k]->read_line();
      ASSERT_TRUE(line) << "client " << k << " got no end marker";
      json::object obj = parse(*line).as_object();
      if (obj.contains("end")) break;
      by_publisher[obj.at("p").as_int64()].push_back(obj.at("i").as_int64());
    }
    // Client 3, for example, must have publishers 1 and 3 complete. A line for "c" would add key 2
    // and fail the comparison.
    std::map<std::int64_t, std::vector<std::int64_t>> expected{{k % 2 ? 1 : 0, upto(kPerTopic)}, {3, upto(kPerTopic)}};
    EXPECT_EQ(by_publisher, expected) << "client " << k;
  }
  host->stop();
}

TEST(LocalSocketCore, StopWhileTrafficFlowsThenRestart) {
  const std::string name = "ls-restart";
  const std::string path = path_for("restart");
  auto host = local_host(name, "restart");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(host->start(), std::nullopt);
    ASSERT_EQ(host->status(), "RUNNING");
    std::size_t before = delivered(name).size();
    constexpr int kClients = 8, kPublishers = 3;
    auto clients = connect_clients(name, path, kClients);

    // Clients and publishers go on until the stop; readers until their stream ends.
    std::atomic<bool> stopped{false};
    std::atomic<int> refused{0};
    // Counts the sends that succeeded, so sent[k] is also the next unused "i". Thread k alone
    // changes it until the workers are joined.
    std::vector<int> sent(kClients, 0);
    std::vector<std::vector<json::object>> received(kClients);
    std::vector<char> ended(kClients, 0);  // not vector<bool>: one byte per reader thread
    std::vector<std::function<void()>> work;
    for (int k = 0; k < kClients; ++k) {
      work.emplace_back([&, k] {
        while (!stopped.load() && clients[k]->send(fmt::format("{{\"c\":{},\"i\":{}}}\n", k, sent[k]))) ++sent[k];
      });
    }
    for (int p = 0; p < kPublishers; ++p)
      work.emplace_back([&, p] {
        // There is no upper bound: a refusal is what ends a publisher, so this loop depends on the
        // stop below.
        for (int i = 0;; ++i) {
          auto r = host->publish(fmt::format("{{\"p\":{},\"i\":{},\"round\":{}}}", p, i, round));
          if (r) {
            EXPECT_EQ(*r, PublishRefusal::NotRunning);
            ++refused;
            return;
          }
        }
      });
    work.emplace_back([&] {
      // Stop once lines flow both ways.
      EXPECT_TRUE(wait_delivered(name, before + kClients + 200));
      std::this_thread::sleep_for(20ms);
      host->stop();
      // The stop may still be in progress here, so only "RUNNING" is ruled out; "STOPPED" is
      // checked once the socket file is gone.
      EXPECT_NE(host->status(), "RUNNING");
      // Set after stop() returns, so the clients keep sending while the stop is carried out.
      stopped.store(true);
    });
    // The readers start before the workers so that broadcasts are drained throughout, and are
    // joined after them because they run until their streams end.
    std::vector<std::thread> readers;
    for (int k = 0; k < kClients; ++k)
      readers.emplace_back([&, k] {
        while (auto line = clients[k]->read_line()) received[k].push_back(parse(*line).as_object());
        ended[k] = clients[k]->at_eof();
      });
    in_parallel(work);
    for (auto& r : readers) r.join();

    EXPECT_EQ(refused.load(), kPublishers);
    for (int k = 0; k < kClients; ++k) {
      EXPECT_TRUE(ended[k]) << "client " << k << " saw its stream end";
      // What reached a client is, per publisher, a gapless prefix.
      std::vector<std::int64_t> next(kPublishers, 0);
      // No total is checked here: the stop may cut off each client at a different point.
      for (const auto& obj : received[k]) {
        std::int64_t p = obj.at("p").as_int64();
        ASSERT_EQ(obj.at("round").as_int64(), round);
        ASSERT_EQ(obj.at("i").as_int64(), next[p]) << "client " << k << " publisher " << p;
        ++next[p];
      }
    }
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
    EXPECT_EQ(host->status(), "STOPPED");
    EXPECT_EQ(host->publish("{}"), PublishRefusal::NotRunning);

    // A client still connected after the stop goes on reaching the engine;
    // everything a client sent arrives, in order, once it closes.
    std::vector<std::int64_t> next(kClients, 0);
    for (int k = 0; k < kClients; ++k) {
      ASSERT_TRUE(clients[k]->send(fmt::format("{{\"c\":{},\"i\":{}}}\n", k, sent[k])));
      ++sent[k];
    }
    // Earlier envelopes, one hello per client and every line sent. The equality check below also
    // rules out duplicates.
    std::size_t total = before + kClients;
    for (int k = 0; k < kClients; ++k) total += std::size_t(sent[k]);
    // Destroying the clients closes their sockets, which lets the server read each stream to its
    // end.
    clients.clear();
    ASSERT_TRUE(wait_delivered(name, total));
    auto all = delivered(name);
    EXPECT_EQ(all.size(), total);
    for (std::size_t j = before; j < all.size(); ++j) {
      json::object obj = parse(all[j]).as_object();
      if (!obj.contains("i")) continue;
      std::int64_t c = obj.at("c").as_int64();
      ASSERT_EQ(obj.at("i").as_int64(), next[c]) << "client " << c;
      ++next[c];
    }
  }
  // This covers all three rounds at the default level, so warnings logged during a stop do not
  // fail the test.
  EXPECT_EQ(problems(name), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrel::driver_cores
