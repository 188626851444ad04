// One request of the HTTP direct server through respond: a fuzzed request
// head, a body (or a way the body read ends), and a choice of allowed origins
// and delivery outcome. Besides "no crash" and "no exception", checks that
// the one response is the one the request calls for:
// - the status is one the handler gives, and the first check that refuses
//   decides it, in the order origin, path, method, content type, declared
//   length, body read, JSON, object, frame type, delivery;
// - a refused origin gets exactly its error body and no CORS header; every
//   other response gets "vary: Origin", and "access-control-allow-origin"
//   with the origin exactly when one was sent;
// - error bodies are {"error": message} with the exact message; the preflight
//   has an empty body and its five headers in order; 405 carries "allow" and
//   only 408 carries "connection: close";
// - a declared length over the limit is refused without reading the body;
//   the body is read at most once, with the context's deadline;
// - an envelope goes on once, only with 202 or 503, as compact text with the
//   numbers as sent, the same object; its "type" as the engine reads it
//   (the last one, where a name repeats) is not a persistent-connection frame;
// - each refusal writes one debug line, a failed delivery one error line, a
//   body over the large-request threshold one warning line;
// - whatever the outcome, the body's share of the body budget is given back.
//
// Input: byte 0 picks the body outcome (bits 0-2), the delivery outcome (bits
// 3-4), padding the body past the large-request threshold (bit 5) and the
// allowed origins (bits 6-7). Then the head: "METHOD TARGET", header lines
// "name:value", lines ending in "\n", an empty line; the rest is the body.
#include "check.hpp"
#include "json_check.hpp"

#include "drivers/http_direct/handler.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "text.hpp"

#include "../tests/cpp/http_direct/report_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace hd = kestrel::http_direct;
namespace http = boost::beast::http;
using kestrel::log::Level;

const std::vector<std::string> kOrigins[] = {
    {"http://a.example", "null"},
    {},
    {"*", "https://b.example:8443"},
    {"http://a.example", "http://\xc3\xa9.example", "tab\there"},
};
constexpr std::chrono::milliseconds kBodyTimeout{1500};
const std::string kDeliveryFailure = "RuntimeError: loop gone";

std::map<Level, int> g_lines;
std::vector<std::string> g_debug;

void record(std::string_view target, Level level, const char*, int, std::string message) {
  if (target != kestrel::log::targets::http_direct) return;
  ++g_lines[level];
  if (level == Level::Debug) g_debug.push_back(std::move(message));
}

class FakeBody final : public hd::BodySource {
 public:
  FakeBody(hd::BodyOutcome outcome, std::shared_ptr<hd::BodyBudget> budget)
      : outcome_(std::move(outcome)), budget_(std::move(budget)) {}
  kestrel::runtime::task<hd::BodyOutcome> collect(std::chrono::milliseconds deadline) override {
    ++calls;
    FUZZ_CHECK(deadline == kBodyTimeout, "deadline %lld ms", static_cast<long long>(deadline.count()));
    // A complete body holds its size of the budget, as the connection's does.
    hd::BodyHold hold(budget_);
    if (outcome_.kind == hd::BodyOutcome::Kind::complete) FUZZ_CHECK(hold.try_grow_to(outcome_.data.size()), "budget");
    co_return hd::BodyOutcome{outcome_.kind, outcome_.data, outcome_.error, std::move(hold)};
  }
  int calls = 0;

 private:
  hd::BodyOutcome outcome_;
  std::shared_ptr<hd::BodyBudget> budget_;
};

class RecordingSink final : public kestrel::testing::ReportSink {
 public:
  explicit RecordingSink(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  kestrel::runtime::task<std::optional<std::string>> deliver_and_report(std::string text, std::string,
                                                                        kestrel::DeliveryErrorLog, std::string,
                                                                        std::shared_ptr<void>) const override {
    delivered.push_back(std::move(text));
    co_return failure_;
  }
  mutable std::vector<std::string> delivered;

 private:
  std::optional<std::string> failure_;
};

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> first(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string(it->value());
}

bool json_media_type(const std::optional<std::string>& v) {
  if (!v || !visible_ascii(*v)) return false;
  std::string_view media = std::string_view(*v).substr(0, v->find(';'));
  std::size_t b = media.find_first_not_of(" \t");
  if (b == std::string_view::npos) return false;
  media = media.substr(b, media.find_last_not_of(" \t") + 1 - b);
  return lower(media) == "application/json";
}

// Over the limit when the value reads as a plain unsigned number that large.
bool declared_too_large(const std::optional<std::string>& v) {
  if (!v || !visible_ascii(*v)) return false;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
  return err == std::errc() && end == s.data() + s.size() && n > hd::MAX_BODY_BYTES;
}

std::string error_body(std::string_view message) {
  return json::serialize(json::object{{"error", json::string_view(message.data(), message.size())}});
}

struct Expect {
  unsigned status = 0;
  std::string message;  // the error body's message (prefix when partial)
  bool partial = false;
};

// The response's headers as (name, value), in order.
std::vector<std::pair<std::string, std::string>> headers_of(const hd::Response& res) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : res) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static bool installed = kestrel::log::install(record, Level::Debug);
  (void)installed;
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view in = fuzz_bytes(data + 1, size - 1);

  // The head.
  hd::RequestHead head;
  head.version(11);
  std::size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos >= in.size()) return std::nullopt;
    std::size_t nl = in.find('\n', pos);
    std::string_view line = in.substr(pos, (nl == std::string_view::npos ? in.size() : nl) - pos);
    pos = nl == std::string_view::npos ? in.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::string_view request_line = next_line().value_or("");
  std::size_t sp = request_line.find(' ');
  std::string method(request_line.substr(0, sp));
  std::string target(sp == std::string_view::npos ? std::string_view() : request_line.substr(sp + 1));
  head.method_string(method);
  head.target(target);
  while (auto line = next_line()) {
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::string_view value = line->substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    head.insert(line->substr(0, colon), value);
  }
  std::string body(in.substr(pos));
  const bool padded = (flags & 0x20) && body.size() <= hd::kLargeRequestBytes;
  if (padded) body.append(hd::kLargeRequestBytes + 1 - body.size(), ' ');

  // The body's outcome, the sink and the context.
  hd::BodyOutcome outcome;
  switch (flags & 7) {
    case 5:
      outcome.kind = hd::BodyOutcome::Kind::timed_out;
      break;
    case 6:
      outcome.kind = hd::BodyOutcome::Kind::too_large;
      break;
    case 7:
      outcome.kind = hd::BodyOutcome::Kind::failed;
      outcome.error = "unexpected end of chunked data";
      break;
    default:
      outcome.data = body;
  }
  auto budget = std::make_shared<hd::BodyBudget>(hd::kBodyBudgetBytes);
  FakeBody source(hd::BodyOutcome{outcome.kind, outcome.data, outcome.error, {}}, budget);
  const unsigned sink_kind = (flags >> 3) & 3;
  std::shared_ptr<RecordingSink> sink;
  if (sink_kind != 3)
    sink = std::make_shared<RecordingSink>(sink_kind == 2 ? std::optional(kDeliveryFailure) : std::nullopt);
  const std::vector<std::string>& origins = kOrigins[flags >> 6];
  auto ctx =
      std::make_shared<const hd::ServerContext>(hd::ServerContext{"web", sink, origins, kBodyTimeout, 64, budget});

  g_lines.clear();
  g_debug.clear();
  static boost::asio::io_context io;
  std::optional<hd::Response> got;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, hd::respond(head, source, ctx), [&](std::exception_ptr e, hd::Response r) {
    thrown = e;
    if (!e) got = std::move(r);
  });
  io.restart();
  io.run();
  FUZZ_CHECK(!thrown && got, "respond threw or never finished");
  FUZZ_CHECK(budget->held() == 0, "the body's budget not given back: %llu",
             static_cast<unsigned long long>(budget->held()));
  const hd::Response& res = *got;
  const unsigned status = res.result_int();

  // What the request calls for, the first refusal deciding.
  const std::optional<std::string> origin = first(head, "origin");
  const bool origin_ok =
      !origin || (visible_ascii(*origin) && std::find(origins.begin(), origins.end(), *origin) != origins.end());
  const std::string path = hd::target_path(target);
  if (target.starts_with('/')) FUZZ_CHECK(path == target.substr(0, target.find('?')), "path %s", path.c_str());
  bool deliver = false;  // the envelope should go on
  Expect want;
  bool body_read = false;
  boost::system::error_code jec;
  json::value parsed;
  if (!origin_ok) {
    want = {403, "Origin not allowed: " + (visible_ascii(*origin) ? *origin : std::string("<not ASCII>")) +
                     ". Add it to transports.http_direct.allowed_origins to allow it."};
  } else if (path != "/" && path != "/events") {
    want = {404, "Not found: " + path};
  } else if (method == "OPTIONS") {
    want = {204, ""};
  } else if (method != "POST") {
    want = {405, method + " is not allowed; use POST"};
  } else if (!json_media_type(first(head, "content-type"))) {
    want = {415, "Content-Type must be application/json"};
  } else if (declared_too_large(first(head, "content-length"))) {
    want = {413, "Request body exceeds 67108864 bytes"};
  } else {
    body_read = true;
    if (outcome.kind == hd::BodyOutcome::Kind::timed_out) {
      want = {408, "Request body did not arrive within 1.5s"};
    } else if (outcome.kind == hd::BodyOutcome::Kind::too_large) {
      want = {413, "Request body exceeds 67108864 bytes"};
    } else if (outcome.kind == hd::BodyOutcome::Kind::failed) {
      want = {400, "Failed to read request body: " + outcome.error};
    } else if (parsed = fuzz_json::parse_deep(body, jec); jec) {
      want = {400, "Invalid JSON: ", true};
    } else if (!parsed.is_object()) {
      want = {400, "Request body must be a JSON object"};
    } else {
      // The type as the engine reads the text it is handed: the last member.
      std::optional<std::string_view> raw = kestrel::json_text::member(body, "type");
      json::value type = raw ? json::parse(*raw) : json::value();
      std::string t = type.is_string() ? std::string(type.get_string()) : std::string();
      if (t == "ping" || t == "subscribe" || t == "unsubscribe" || t == "execution_event") {
        want = {400,
                "'" + t + "' frames need a persistent connection; send them over websocket_direct or local_socket"};
      } else if (!sink) {
        want = {503, "Engine is not accepting requests: no message callback is set"};
      } else if (sink_kind == 2) {
        want = {503, "Engine is not accepting requests: " + kDeliveryFailure};
        deliver = true;
      } else {
        want = {202, ""};
        deliver = true;
      }
    }
  }

  FUZZ_CHECK(status == want.status, "status %u, want %u (%s)", status, want.status, want.message.c_str());
  FUZZ_CHECK(source.calls == (body_read ? 1 : 0), "body read %d times", source.calls);
  const auto headers = headers_of(res);
  auto count = [&](std::string_view name) {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
  };
  for (const auto& [name, value] : headers) FUZZ_CHECK(name == lower(name), "header name %s", name.c_str());

  if (status == 204) {
    FUZZ_CHECK(res.body().empty(), "preflight body");
    const std::vector<std::pair<std::string, std::string>> preflight = {
        {"allow", "OPTIONS, POST"},
        {"access-control-allow-methods", "POST"},
        {"access-control-allow-headers", "Content-Type"},
        {"access-control-allow-private-network", "true"},
        {"access-control-max-age", "600"},
    };
    FUZZ_CHECK(headers.size() >= preflight.size() && std::equal(preflight.begin(), preflight.end(), headers.begin()),
               "preflight headers");
    FUZZ_CHECK(count("content-type") == 0, "preflight content-type");
  } else {
    FUZZ_CHECK(count("content-type") == 1 && res["content-type"] == "application/json", "content-type");
    if (status == 202) {
      FUZZ_CHECK(res.body() == R"({"denials":[]})", "202 body %s", res.body().c_str());
    } else {
      // The message may echo the method or the path; bytes that are not
      // UTF-8 there stand as replacement characters, so the body is JSON.
      FUZZ_CHECK(kestrel::text::valid_utf8(res.body()), "body %s", res.body().c_str());
      const std::string wanted = kestrel::text::lossy_utf8(want.message);
      json::parse_options lenient;
      lenient.allow_invalid_utf8 = true;
      boost::system::error_code bec;
      json::value error = json::parse(res.body(), bec, {}, lenient);
      const json::string* message = bec ? nullptr : fuzz_json::string_at(error, {"error"});
      FUZZ_CHECK(message && error.as_object().size() == 1, "error body %s", res.body().c_str());
      FUZZ_CHECK(want.partial ? message->starts_with(wanted) : *message == wanted, "body %s, want %s",
                 res.body().c_str(), wanted.c_str());
      FUZZ_CHECK(res.body() == error_body(*message), "error body not compact: %s", res.body().c_str());
    }
  }
  FUZZ_CHECK(count("allow") == (status == 204 || status == 405 ? 1 : 0), "allow header");
  if (status == 405) FUZZ_CHECK(res["allow"] == "OPTIONS, POST", "allow value");
  FUZZ_CHECK(count("connection") == (status == 408 ? 1 : 0), "connection header");
  if (status == 408) FUZZ_CHECK(res["connection"] == "close", "connection value");
  if (status == 403) {
    FUZZ_CHECK(count("vary") == 0 && count("access-control-allow-origin") == 0, "CORS headers on a 403");
  } else {
    FUZZ_CHECK(count("vary") == 1 && res["vary"] == "Origin", "vary");
    FUZZ_CHECK(count("access-control-allow-origin") == (origin ? 1 : 0), "allow-origin header");
    if (origin) FUZZ_CHECK(std::string(res["access-control-allow-origin"]) == *origin, "allow-origin value");
  }

  // The envelope handed on.
  const std::vector<std::string> none;
  const std::vector<std::string>& delivered = sink ? sink->delivered : none;
  FUZZ_CHECK(delivered.size() == (deliver ? 1u : 0u), "%zu deliveries", delivered.size());
  if (deliver) {
    const std::string& text = delivered[0];
    FUZZ_CHECK(fuzz_json::compact(text), "not compact: %s", text.c_str());
    FUZZ_CHECK(fuzz_json::numbers(text) == fuzz_json::numbers(body), "numbers rewritten: %s", text.c_str());
    json::value back = fuzz_json::parse_deep(text, jec);
    FUZZ_CHECK(!jec && fuzz_json::same(back, parsed), "delivered %s differs from the body", text.c_str());
  }

  // One line per refusal or failure.
  const bool refused = status != 202 && status != 204 && status != 503;
  FUZZ_CHECK(g_lines[Level::Debug] == (refused ? 1 : 0), "%d debug lines", g_lines[Level::Debug]);
  if (refused)
    FUZZ_CHECK(g_debug[0].starts_with(fmt::format("web: Rejected request ({} ", status)), "%s", g_debug[0].c_str());
  FUZZ_CHECK(g_lines[Level::Error] == (status == 503 ? 1 : 0), "%d error lines", g_lines[Level::Error]);
  const bool large =
      body_read && outcome.kind == hd::BodyOutcome::Kind::complete && body.size() > hd::kLargeRequestBytes;
  FUZZ_CHECK(g_lines[Level::Warning] == (large ? 1 : 0), "%d warning lines", g_lines[Level::Warning]);
  return 0;
}
