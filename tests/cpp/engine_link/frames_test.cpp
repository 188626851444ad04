/*
 * Checks, without opening a connection, the decisions taken on engine link frames and the text
 * built for them: which frames the sender rule refuses, how a server sorts what it receives, and
 * how replies, status events, paths, URLs, connection ids and retry delays come out. Most tests
 * walk a table whose rows pair an input with its expected result and name the row on failure.
 * Built frames and refusals are compared as whole strings, so member order and exact wording are
 * part of what is held fixed.
 */
#include "drivers/engine_link/frames.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <regex>
#include <set>

namespace wd = kestrel::engine_link;
namespace json = boost::json;

namespace {

// The engine named here is the one the frame claims as sender, while the two texts below name the
// peer at the other end of the connection.
const std::string kMismatchB =
    "names engine B as its sender, which is not the engine at the other end of its connection";
const std::string kBatchA =
    "is a batch of requests on the engine transport from engine A, which an engine transport never sends";
const std::string kNoSenderA = "is a request on the engine transport from engine A that names no sender";

// An empty peer stands for a connection that has not identified itself; an empty refusal means the
// frame passes.
struct RuleCase {
  const char* what;
  std::optional<std::string> peer;
  const char* frame;
  std::optional<std::string> refusal;
};

class SenderRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SenderRule, Decides) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(wd::sender_refusal(c.peer, json::parse(c.frame)), c.refusal) << c.what;
}

const std::optional<std::string> A = "A";
// No peer id at all, which differs from the empty string id used in one of the rows.
const std::optional<std::string> none;

// A frame counts as a request or batch through either its type or its payload's event_type,
// matched in full and by case. The batch check wins over a matching sender: a batch from A naming
// A still gets kBatchA. An engine_id that is not a string counts as missing, so 7 in a request
// gives kNoSenderA rather than a mismatch. Without a peer id, batches and senderless requests
// pass, but a named sender is still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SenderRule,
    ::testing::Values(
        RuleCase{"no payload", A, R"({"type":"x"})", std::nullopt},
        RuleCase{"not an object", A, R"([1,2])", std::nullopt},
        RuleCase{"batch type, even from A", A, R"({"type":"EventRequestBatch","payload":{"sender":{"engine_id":"A"}}})",
                 kBatchA},
        RuleCase{"batch event_type", A, R"({"type":"x","payload":{"event_type":"EventRequestBatch"}})", kBatchA},
        RuleCase{"request without sender", A, R"({"type":"EventRequest"})", kNoSenderA},
        RuleCase{"request event_type without sender", A, R"({"payload":{"event_type":"EventRequest"}})", kNoSenderA},
        RuleCase{"request from A", A, R"({"type":"EventRequest","payload":{"sender":{"engine_id":"A"}}})",
                 std::nullopt},
        RuleCase{"request from B", A, R"({"type":"EventRequest","payload":{"sender":{"engine_id":"B"}}})", kMismatchB},
        RuleCase{"other case is no request", A, R"({"type":"eventrequest"})", std::nullopt},
        RuleCase{"one character more", A, R"({"type":"EventRequests"})", std::nullopt},
        RuleCase{"batch prefix is no batch", A, R"({"type":"EventRequestBatc"})", std::nullopt},
        RuleCase{"numeric sender is absent", A, R"({"type":"EventRequest","payload":{"sender":{"engine_id":7}}})",
                 kNoSenderA},
        RuleCase{"string sender is absent", A, R"({"payload":{"sender":"B"}})", std::nullopt},
        RuleCase{"numeric type is absent", A, R"({"type":5,"payload":{"sender":{"engine_id":"A"}}})", std::nullopt},
        RuleCase{"empty peer id matches empty sender", std::optional<std::string>(""),
                 R"({"payload":{"sender":{"engine_id":""}}})", std::nullopt},
        RuleCase{"unidentified: sender refused", none, R"({"payload":{"sender":{"engine_id":"B"}}})", kMismatchB},
        RuleCase{"unidentified: batch passes", none, R"({"type":"EventRequestBatch"})", std::nullopt},
        RuleCase{"unidentified: request without sender passes", none, R"({"type":"EventRequest"})", std::nullopt}));

// With no connection id the member is left out altogether, not written as null.
TEST(StatusEvent, MembersInOrder) {
  EXPECT_EQ(json::serialize(wd::engine_transport_status("engine_transport_up", "E", std::nullopt)),
            R"({"type":"engine_transport_up","payload":{"engine_id":"E"}})");
  EXPECT_EQ(json::serialize(wd::engine_transport_status("engine_transport_down", "E", std::string_view("ws-1"))),
            R"({"type":"engine_transport_down","payload":{"engine_id":"E","connection_id":"ws-1"}})");
}

// The function takes raw text, so input that does not parse, or parses to something other than an
// object, must give false.
TEST(IsPong, Cases) {
  struct Case {
    const char* text;
    bool pong;
  } cases[] = {
      {R"({"type":"pong"})", true},
      {R"({"type":"pong","id":3})", true},
      {R"({"id":1,"type":"pong"})", true},
      {R"({"type":"Pong"})", false},
      {R"(["pong"])", false},
      {"not json", false},
      {R"({"id":1})", false},
      {R"({"type":1})", false},
      {R"("pong")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wd::is_pong(c.text), c.pong) << c.text;
}

// An id of null is echoed as null, whereas a ping without an id gets a pong without one. When id
// occurs twice the last one counts, as in the parsed object.
TEST(Frames, SubscriptionAndPong) {
  EXPECT_EQ(wd::subscription_frame(true, "t\"x"), R"({"type":"subscribe","topic":"t\"x","payload":{}})");
  EXPECT_EQ(wd::subscription_frame(false, "t"), R"({"type":"unsubscribe","topic":"t","payload":{}})");
  struct Case {
    const char* ping;
    const char* pong;
  } cases[] = {
      {R"({"type":"ping","id":7})", R"({"type":"pong","id":7})"},
      {R"({"id":null,"type":"ping"})", R"({"type":"pong","id":null})"},
      {R"({"type":"ping","id":{"a":[1]}})", R"({"type":"pong","id":{"a":[1]}})"},
      {R"({"type":"ping"})", R"({"type":"pong"})"},
      // The id as written, white space aside: the parsed value would read 1e400 as infinity.
      {R"({"type":"ping","id": [1e400, 1.0, -0, 123456789012345678901234567890], "id" : "last"})",
       R"({"type":"pong","id":"last"})"},
      {R"({"type":"ping","id": [1e400, 1.0, -0, 123456789012345678901234567890]})",
       R"({"type":"pong","id":[1e400,1.0,-0,123456789012345678901234567890]})"},
  };
  for (const auto& c : cases) {
    // Both the parsed value and its source text go in, since the reply has to repeat numbers that
    // no 64-bit integer or double holds exactly.
    auto kind = wd::classify_server_frame(json::parse(c.ping), c.ping);
    // Must stop the test here, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<wd::frame::Ping>(kind)) << c.ping;
    EXPECT_EQ(wd::pong_reply(std::get<wd::frame::Ping>(kind)), c.pong);
  }
}

TEST(Frames, ServerClassification) {
  auto kind = [](const char* text) { return wd::classify_server_frame(json::parse(text)).index(); };
  // These are positions in the returned variant, so reordering its alternatives means changing
  // these numbers too.
  constexpr std::size_t ping = 0, identify = 1, no_engine = 2, subscription = 3, envelope = 4;
  EXPECT_EQ(kind(R"({"type":"PING"})"), envelope);
  EXPECT_EQ(kind(R"({"type":3})"), envelope);
  EXPECT_EQ(kind(R"([1])"), envelope);
  EXPECT_EQ(kind(R"({"type":"ping"})"), ping);
  EXPECT_EQ(kind(R"({"type":"identify","payload":{"engine_id":""}})"), identify);
  // A missing or non-string engine_id gets its own kind, while the empty string above still
  // identifies.
  EXPECT_EQ(kind(R"({"type":"identify"})"), no_engine);
  EXPECT_EQ(kind(R"({"type":"identify","payload":{"engine_id":5}})"), no_engine);
  EXPECT_EQ(kind(R"({"type":"identify","payload":"x"})"), no_engine);
  EXPECT_EQ(kind(R"({"type":"unsubscribe"})"), subscription);
  auto sub =
      std::get<wd::frame::Subscription>(wd::classify_server_frame(json::parse(R"({"type":"subscribe","topic":2})")));
  EXPECT_TRUE(sub.subscribe);
  // A topic that is not a string leaves the frame a subscription, just one without a topic.
  EXPECT_FALSE(sub.topic);
  sub = std::get<wd::frame::Subscription>(
      wd::classify_server_frame(json::parse(R"({"type":"unsubscribe","topic":"t"})")));
  EXPECT_FALSE(sub.subscribe);
  EXPECT_EQ(sub.topic, "t");
}

TEST(Paths, CutAndChecked) {
  struct Case {
    const char* target;
    const char* path;
    bool allowed;
  } cases[] = {
      {"", "/", true},
      {"/", "/", true},
      {"/?x=1", "/", true},
      {"/ws/engines/events?version=2", "/ws/engines/events", true},
      {"/ws/engines/events/", "/ws/engines/events/", false},
      {"/WS", "/WS", false},
      {"?q", "/", true},
      // Absolute form: the path after the authority.
      {"http://h/ws/engines/events", "/ws/engines/events", true},
      {"ws://h:8080/?x=1", "/", true},
      {"http://h", "/", true},
      {"http://h?q=/ws", "/", true},
      {"HTTP://user@h/WS", "/WS", false},
      {"http://h/ws/engines/events/", "/ws/engines/events/", false},
      // Not absolute forms: taken as they stand.
      {"h:80", "h:80", false},
      {"/x://h/", "/x://h/", false},
      {"1a://h/", "1a://h/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wd::request_path(c.target), c.path) << c.target;
    EXPECT_EQ(wd::path_allowed(wd::request_path(c.target)), c.allowed) << c.target;
  }
}

TEST(ConnectionId, FormatAndUniqueness) {
  // The shape of a random (version 4) UUID after "ws-": the fixed 4 is the version and [89ab] the
  // variant. That makes 3 + 36 = 39 characters.
  std::regex shape("ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = wd::new_connection_id();
    EXPECT_EQ(id.size(), 39u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a full count means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ClientUrl, HostsAndBrackets) {
  EXPECT_EQ(wd::client_url("127.0.0.1", 8080), "ws://127.0.0.1:8080/");
  EXPECT_EQ(wd::client_url("engine.local", 0), "ws://engine.local:0/");
  EXPECT_EQ(wd::client_url("::1", 65535), "ws://[::1]:65535/");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(wd::client_url("[::1]", 1), "ws://[::1]:1/");
}

// Doubling 32 would give 64, so the cap makes it 60, and the delay then stays there.
TEST(Backoff, DoublesUpToSixty) {
  std::vector<long> seen;
  for (auto d = wd::kFirstDelay; seen.size() < 8; d = wd::next_delay(d)) seen.push_back(d.count());
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
