/*
 * Checks the request handler without a socket: first the helpers for lengths, paths and JSON
 * bodies, then whole calls of respond. Each of those calls goes through run, which turns a Request
 * into a head, starts respond on the runtime's executor and blocks until the Response is there. A
 * FakeBody supplies the outcome of reading the body, and a RecordingSink keeps the envelopes that
 * would go to the engine. Log lines land in one list for the whole process, so a test that reads
 * them calls install_log first, which also empties it.
 */
#include "drivers/http_direct/handler.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrel::http_direct {
namespace {

using testing::install_log;
using testing::log_lines;
using testing::RecordingSink;

// Decimal digits with at most one leading plus are read; other text gives nullopt. The largest
// 64-bit value, 18446744073709551615, still passes, and one more gives nullopt instead of wrapping
// to 0.
TEST(DeclaredLength, ReadsOnlyPlainUnsignedNumbers) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"0"}, 0},
      {{"67108865"}, 67108865},
      {{"+12"}, 12},
      {{"++12"}, std::nullopt},
      {{"+"}, std::nullopt},
      {{""}, std::nullopt},
      {{"1 2"}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"0x10"}, std::nullopt},
      {{"18446744073709551615"}, 18446744073709551615ull},
      {{"18446744073709551616"}, std::nullopt},
      {{"99999999999999999999"}, std::nullopt},
      {{"12\xc3\xa9"}, std::nullopt},
      {{"7", "9"}, 7},  // the first value only
      {{"x", "9"}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert keeps earlier fields of the same name, where set would replace them; the rows with
    // two values need both.
    for (const auto& v : c.values) f.insert("content-length", v);
    // The row without a header has no values[0] to print, hence the placeholder.
    EXPECT_EQ(declared_length(f), c.want) << (c.values.empty() ? "<none>" : c.values[0]);
  }
}

TEST(TargetPath, DropsTheQueryAndReadsAbsoluteTargets) {
  // A trailing slash is part of the path and stays. An absolute target without a path means "/",
  // while "host:8080" has neither a scheme nor a leading slash and gives an empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/events?x=1", "/events"},
      {"/events/", "/events/"},
      {"/?", "/"},
      {"http://host:8080/events?q", "/events"},
      {"http://host", "/"},
      {"host:8080", ""},
      {"*", "*"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(target_path(target), want) << target;
}

TEST(SecondsText, HasNoTrailingZeros) {
  using std::chrono::milliseconds;
  // Only zeros after the decimal point go: 30000 ms keeps the zero of "30", and 1001 ms keeps the
  // inner ones of "1.001".
  EXPECT_EQ(seconds_text(milliseconds(30000)), "30");
  EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5");
  EXPECT_EQ(seconds_text(milliseconds(250)), "0.25");
  EXPECT_EQ(seconds_text(milliseconds(1001)), "1.001");
}

TEST(Responses, BodiesAreCompactJson) {
  auto r = error_response(http::status::not_found, "say \"hi\"\n");
  // In the raw string, \n is a backslash and a letter: the line break of the message has to arrive
  // escaped.
  EXPECT_EQ(r.body(), R"({"error":"say \"hi\"\n"})");
  EXPECT_EQ(r.result(), http::status::not_found);
  EXPECT_EQ(r["content-type"], "application/json");
}

// A body that is already there (or failed in a chosen way).
class FakeBody final : public BodySource {
 public:
  explicit FakeBody(BodyOutcome outcome) : outcome_(std::move(outcome)) {}
  runtime::task<BodyOutcome> collect(std::chrono::milliseconds deadline) override {
    ++calls;
    last_deadline = deadline;
    // The hold moves out with the first call, so one FakeBody serves one request; data and error
    // are copied.
    co_return BodyOutcome{outcome_.kind, outcome_.data, outcome_.error, std::move(outcome_.hold)};
  }
  // Zero after a request proves that the handler never asked for the body.
  int calls = 0;
  std::chrono::milliseconds last_deadline{0};

 private:
  BodyOutcome outcome_;
};

BodyOutcome body_of(std::string s) { return {BodyOutcome::Kind::complete, std::move(s), {}, {}}; }

// The defaults pass the checks made before the body is read. A row that lists all three members
// replaces the headers too, so {} there means no Content-Type.
struct Request {
  std::string method = "POST";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
};

// Waiting on the future keeps body alive for as long as the coroutine uses it, and rethrows here
// what respond throws. The executor has to run on another thread, or get would block forever.
Response run(const Request& req, FakeBody& body, ContextHandle ctx) {
  RequestHead head;
  head.method_string(req.method);
  head.target(req.target);
  head.version(11);
  for (const auto& [k, v] : req.headers) head.insert(k, v);
  auto fut = boost::asio::co_spawn(runtime::executor(), respond(head, body, std::move(ctx)), boost::asio::use_future);
  return fut.get();
}

// The 1500 ms is the body deadline, chosen so that messages show a fraction: "1.5s".
ContextHandle context(InboundHandle sink, std::vector<std::string> origins = {"http://a.example"}) {
  return std::make_shared<const ServerContext>(
      ServerContext{"web", std::move(sink), std::move(origins), std::chrono::milliseconds(1500), 64, nullptr});
}

// The rows also fix the order of the checks: "/x" and GET come without a Content-Type, yet get 404
// and 405 rather than 415. The limit is 64 * 1024 * 1024 = 67108864 bytes, so a declared 67108865
// is one too many and is refused on the header alone.
TEST(Respond, RefusalsBeforeTheBodyLeaveItUnread) {
  install_log();
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = context(sink);
  struct Case {
    Request req;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"POST", "/x", {}}, 404, "Not found: /x"},
      {{"GET", "/", {}}, 405, "GET is not allowed; use POST"},
      {{"POST", "/", {}}, 415, "Content-Type must be application/json"},
      {{"POST", "/", {{"content-type", "application/json\x01"}}}, 415, "Content-Type must be application/json"},
      {{"POST", "/", {{"content-type", "application/json"}, {"content-length", "67108865"}}},
       413,
       "Request body exceeds 67108864 bytes"},
      {{"POST", "/", {{"origin", "http://b.example"}, {"content-type", "application/json"}}},
       403,
       "Origin not allowed: http://b.example. Add it to transports.http_direct.allowed_origins to allow it."},
  };
  for (const auto& c : cases) {
    FakeBody body(body_of("{}"));
    Response res = run(c.req, body, ctx);
    EXPECT_EQ(res.result_int(), c.status) << c.error;
    EXPECT_EQ(res.body(), error_response(res.result(), c.error).body());
    EXPECT_EQ(body.calls, 0) << c.error;
  }
  EXPECT_TRUE(sink->delivered().empty());
  auto lines = log_lines();
  // One line for each refusal, so lines[i] belongs to cases[i]; index 4 is the 413 row.
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[0].text, "web: Rejected request (404 Not Found): Not found: /x");
  EXPECT_EQ(lines[4].text, "web: Rejected request (413 Payload Too Large): Request body exceeds 67108864 bytes");
  for (const auto& l : lines) EXPECT_EQ(l.level, log::Level::Debug);
}

TEST(Respond, BodyOutcomes) {
  install_log();
  auto sink = std::make_shared<RecordingSink>();
  auto ctx = context(sink);
  Request req;
  // An allowed origin, added to the default Content-Type, is echoed in the response even when the
  // request fails.
  req.headers.emplace_back("origin", "http://a.example");

  FakeBody late({BodyOutcome::Kind::timed_out, {}, {}, {}});
  Response res = run(req, late, ctx);
  EXPECT_EQ(res.result_int(), 408);
  EXPECT_EQ(res.body(), R"({"error":"Request body did not arrive within 1.5s"})");
  // The rest of a late body could still arrive and would be read as the start of the next request,
  // so the connection can't be reused.
  EXPECT_EQ(res["connection"], "close");
  EXPECT_EQ(res["access-control-allow-origin"], "http://a.example");
  EXPECT_EQ(res["vary"], "Origin");
  EXPECT_EQ(late.last_deadline, std::chrono::milliseconds(1500));

  FakeBody big({BodyOutcome::Kind::too_large, {}, {}, {}});
  res = run(req, big, ctx);
  EXPECT_EQ(res.result_int(), 413);
  // Indexing a missing field gives an empty string, so find is what tells absent from empty.
  EXPECT_EQ(res.find("connection"), res.end());

  FakeBody broken({BodyOutcome::Kind::failed, {}, "bad chunk", {}});
  res = run(req, broken, ctx);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), R"({"error":"Failed to read request body: bad chunk"})");
  EXPECT_TRUE(sink->delivered().empty());
}

TEST(Respond, DeliversCompactJsonAndAnswers202) {
  install_log();
  auto sink = std::make_shared<RecordingSink>();
  // Key order has to survive and the numeric "type" must not cause a refusal.
  FakeBody body(body_of(" { \"b\" : 1, \"a\" : [1, 2.5, \"\\u00e9\"], \"type\": 7 } "));
  Response res = run(Request{}, body, context(sink));
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), R"({"denials":[]})");
  EXPECT_EQ(res["content-type"], "application/json");
  // Vary is sent even without an Origin header, since the answer would differ for a request that
  // has one.
  EXPECT_EQ(res["vary"], "Origin");
  EXPECT_EQ(res.find("access-control-allow-origin"), res.end());
  ASSERT_EQ(sink->delivered().size(), 1u);
  // The first 12 characters show the white space gone and "b" still ahead of "a".
  EXPECT_EQ(sink->delivered()[0].substr(0, 12), R"({"b":1,"a":[)");
  EXPECT_EQ(sink->sources(), std::vector<std::string>{"web"});
  EXPECT_TRUE(log_lines().empty());
}

// A 202 may go out before the engine has the envelope: the body keeps its
// room in the budget until then.
TEST(Respond, BodyKeepsItsRoomUntilTheHostHasTheEnvelope) {
  install_log();
  auto sink = std::make_shared<RecordingSink>();
  auto budget = std::make_shared<BodyBudget>(1000);
  BodyOutcome got = body_of("{}");
  got.hold = BodyHold(budget);
  // The hold takes 2 bytes, the size of "{}", and then travels with the outcome through FakeBody
  // and respond into the sink.
  ASSERT_TRUE(got.hold.try_grow_to(2));
  FakeBody body(std::move(got));
  Response res = run(Request{}, body, context(sink));
  EXPECT_EQ(res.result_int(), 202);
  // The response is complete, but the sink still owns what it was asked to keep; dropping that
  // brings the budget back to 0.
  EXPECT_EQ(budget->held(), 2u);
  sink->release_kept();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(Respond, DeliveryFailuresAnswer503WithAnErrorLine) {
  for (bool no_sink : {true, false}) {
    // Inside the loop, so that each round counts only its own lines.
    install_log();
    auto failing = std::make_shared<RecordingSink>(std::string("RuntimeError: loop gone"));
    auto ctx = no_sink ? context(nullptr) : context(failing);
    FakeBody body(body_of("{}"));
    Response res = run(Request{}, body, ctx);
    std::string why = no_sink ? "no message callback is set" : "RuntimeError: loop gone";
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), error_response(res.result(), "Engine is not accepting requests: " + why).body());
    auto lines = log_lines();
    // A failed delivery is logged once, as an error, with no "Rejected request" line beside it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].text, "web: Error scheduling message callback: " + why);
  }
}

TEST(Respond, LargeBodiesAreSummarisedOnce) {
  install_log();
  auto sink = std::make_shared<RecordingSink>();
  std::string big = R"({"type":"bulk","payload":")" + std::string(100000, 'x') + R"("})";
  FakeBody body(body_of(big));
  EXPECT_EQ(run(Request{}, body, context(sink)).result_int(), 202);
  // The byte 0xff can't occur in UTF-8, so this body is large and invalid at once.
  std::string invalid = "{\"a\":\"" + std::string(100001, '\xff') + "\"}";
  FakeBody bad(body_of(invalid));
  EXPECT_EQ(run(Request{}, bad, context(sink)).result_int(), 400);
  auto lines = log_lines();
  // One line for the valid body and two for the invalid one: its size without a summary, then the
  // refusal.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::Warning);
  // rfind from position 0 is a prefix test; the summary goes on after the type.
  EXPECT_EQ(lines[0].text.rfind(fmt::format("web: Large request ({} bytes) | type=bulk", big.size()), 0), 0u);
  EXPECT_EQ(lines[1].text, fmt::format("web: Large request ({} bytes)", invalid.size()));
  EXPECT_EQ(lines[2].text.rfind("web: Rejected request (400 Bad Request): Invalid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace kestrel::http_direct
