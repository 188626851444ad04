/*
 * Answers one HTTP request by passing it through a chain of checks and, if all hold, delivers its
 * JSON body to the sink. respond settles the origin, handle checks path, method, content type and
 * declared length before it asks the BodySource for the body, and forward validates the JSON,
 * compacts it and awaits the delivery result. A failed check ends the chain with its own status
 * and a JSON error. The body and its budget hold move together from the BodyOutcome to the sink,
 * so the bytes stay counted while the text is in use.
 */
#include "drivers/http_direct/handler.hpp"

#include "json_text.hpp"
#include "log.hpp"
#include "payload_summary.hpp"
#include "runtime/async_lock.hpp"
#include "text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <limits>

namespace kestrel::http_direct {

namespace json = boost::json;
constexpr auto http_log = log::targets::http_direct;

namespace {

// forward answers 400 to a body whose type equals one of these; the match is exact and
// case-sensitive.
constexpr std::array<std::string_view, 4> kPersistentFrames = {"ping", "subscribe", "unsubscribe", "execution_event"};

// Visible ASCII (32..126) and tab only: the header values the rules read.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The view points into headers and must not outlive them. A missing header and an empty one both
// give an empty view, so callers that must tell them apart ask has_header first.
std::string_view first_value(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
}

bool has_header(const http::fields& headers, std::string_view name) { return headers.find(name) != headers.end(); }

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Parameters and letter case do not matter: "Application/JSON; charset=utf-8" is cut at the
// semicolon, trimmed and accepted. A missing header is refused.
bool json_content_type(const http::fields& headers) {
  if (!has_header(headers, "content-type")) return false;
  std::string_view v = first_value(headers, "content-type");
  if (!visible_ascii(v)) return false;
  std::string_view media = v.substr(0, v.find(';'));
  return iequals_ascii(trim_ascii(media), "application/json");
}

std::string too_large_text() { return fmt::format("Request body exceeds {} bytes", MAX_BODY_BYTES); }

// The origin header is absent here because respond adds it to whatever handle returns.
Response preflight() {
  Response res{http::status::no_content, 11};
  res.set("allow", "OPTIONS, POST");
  res.set("access-control-allow-methods", "POST");
  res.set("access-control-allow-headers", "Content-Type");
  res.set("access-control-allow-private-network", "true");
  res.set("access-control-max-age", "600");
  return res;
}

void log_delivery_failure(const std::string& name, const std::string& error) {
  LOG_ERROR(http_log, "{}: Error scheduling message callback: {}", name, error);
}

// Steps after the body has arrived: summary, JSON shape, delivery. The body
// is the only copy of the request: checked in one pass that builds nothing,
// made compact in place and handed on with its hold.
runtime::task<Response> forward(ContextHandle handle, std::string body, BodyHold hold) {
  const ServerContext& ctx = *handle;
  // The level is tested first so that a summary nobody will see costs neither the wait for a turn
  // nor the UTF-8 scan.
  if (body.size() > kLargeRequestBytes && log::enabled(log::Level::Warning)) {
    // One summary at a time over all servers: each reads a large body
    // several times over.
    static runtime::AsyncRwLock summary_turn;
    auto turn = co_await summary_turn.write();
    std::string_view as_text = text::valid_utf8(body) ? std::string_view(body) : std::string_view();
    LOG_WARNING(http_log, "{}: Large request ({} bytes){}", ctx.name, body.size(), describe_large_envelope(as_text));
  }

  // Must come before the compaction, so that only text already known to be a JSON object is
  // rewritten in place.
  json_text::Shape shape = json_text::read_shape(body);
  if (shape.ec) co_return reject(ctx, http::status::bad_request, fmt::format("Invalid JSON: {}", shape.ec.message()));
  if (!shape.object) co_return reject(ctx, http::status::bad_request, "Request body must be a JSON object");

  // A missing type becomes an empty view, which matches no listed frame, so such a body still goes
  // on to delivery.
  std::string_view type = shape.type ? std::string_view(*shape.type) : std::string_view();
  for (auto frame : kPersistentFrames) {
    if (type == frame)
      co_return reject(ctx, http::status::bad_request,
                       fmt::format("'{}' frames need a persistent connection; send them over websocket_direct or "
                                   "local_socket",
                                   type));
  }

  // Passed on as sent, white space aside: re-writing would change numbers.
  json_text::compact_in_place(body);
  // Preset for the case without a sink; otherwise the sink's answer replaces it, and nullopt means
  // success.
  std::optional<std::string> failure("no message callback is set");
  // The body's room is given back once the engine has the envelope, which
  // may be after this request is answered.
  if (ctx.sink)
    failure = co_await ctx.sink->deliver_and_report(std::move(body), ctx.name, log_delivery_failure, ctx.name,
                                                    std::make_shared<BodyHold>(std::move(hold)));
  if (failure) {
    log_delivery_failure(ctx.name, *failure);
    co_return error_response(http::status::service_unavailable,
                             fmt::format("Engine is not accepting requests: {}", *failure));
  }
  co_return json_response(http::status::accepted, R"({"denials":[]})");
}

}  // namespace

// Gives nullopt for a missing, empty, non-numeric or overflowing value; "+12" reads as 12. handle
// then skips its early refusal and leaves the size limit to collect.
std::optional<std::uint64_t> declared_length(const http::fields& headers) {
  if (!has_header(headers, "content-length")) return std::nullopt;
  std::string_view v = first_value(headers, "content-length");
  if (!visible_ascii(v)) return std::nullopt;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With n at 1844674407370955161, a digit of 5 reaches
    // exactly the 64-bit maximum and passes, while 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string target_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(0, target.find('?')));
  if (target == "*") return "*";
  auto uri = boost::urls::parse_absolute_uri(target);
  if (uri && uri->has_authority()) {
    std::string_view path = uri->encoded_path();
    return path.empty() ? std::string("/") : std::string(path);
  }
  return std::string();
}

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    // The padding keeps the leading zeros of the fraction: 1050 ms leaves 50, which becomes "050",
    // then "05", and the result is "1.05".
    std::string digits = fmt::format("{:03}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out;
}

// Date, content-length and the final version are left to the connection's framing step, which
// knows the request's version.
Response json_response(http::status status, std::string body) {
  Response res{status, 11};
  res.set("content-type", "application/json");
  res.body() = std::move(body);
  return res;
}

Response error_response(http::status status, std::string_view message) {
  json::object body;
  // A message may quote the request's own bytes (its path): the body must
  // stay valid JSON whatever they are.
  body["error"] = text::lossy_utf8(message);
  return json_response(status, json::serialize(body));
}

Response reject(const ServerContext& ctx, http::status status, std::string message) {
  if (log::enabled(log::Level::Debug)) {
    auto reason = http::obsolete_reason(status);
    LOG_DEBUG(http_log, "{}: Rejected request ({} {}): {}", ctx.name, static_cast<unsigned>(status),
              std::string_view(reason.data(), reason.size()), message);
  }
  return error_response(status, message);
}

// The path is checked before the method, so an unknown path gets 404 even for OPTIONS. Everything
// up to collect works on the head alone.
runtime::task<Response> handle(const RequestHead& request, BodySource& body, ContextHandle ctx) {
  const ServerContext& c = *ctx;
  auto raw_target = request.target();
  std::string path = target_path(std::string_view(raw_target.data(), raw_target.size()));
  if (path != "/" && path != "/events")
    co_return reject(c, http::status::not_found, fmt::format("Not found: {}", path));

  auto raw_method = request.method_string();
  std::string_view method(raw_method.data(), raw_method.size());
  if (method == "OPTIONS") co_return preflight();
  if (method != "POST") {
    Response res = reject(c, http::status::method_not_allowed, fmt::format("{} is not allowed; use POST", method));
    res.set("allow", "OPTIONS, POST");
    co_return res;
  }

  if (!json_content_type(request))
    co_return reject(c, http::status::unsupported_media_type, "Content-Type must be application/json");

  // Refuses an oversized body before any budget is taken or byte of it collected. A request
  // without a readable length passes here and meets the same limit while its body arrives.
  if (auto declared = declared_length(request); declared && *declared > MAX_BODY_BYTES)
    co_return reject(c, http::status::payload_too_large, too_large_text());

  BodyOutcome got = co_await body.collect(c.body_timeout);
  switch (got.kind) {
    case BodyOutcome::Kind::complete:
      break;
    case BodyOutcome::Kind::timed_out: {
      Response res = reject(c, http::status::request_timeout,
                            fmt::format("Request body did not arrive within {}s", seconds_text(c.body_timeout)));
      // The framing step sees this header and ends the connection; the rest of the late body could
      // not be told from a next request.
      res.set("connection", "close");
      co_return res;
    }
    case BodyOutcome::Kind::too_large:
      co_return reject(c, http::status::payload_too_large, too_large_text());
    case BodyOutcome::Kind::failed:
      co_return reject(c, http::status::bad_request, fmt::format("Failed to read request body: {}", got.error));
  }
  // c refers to the context that ctx hands over here, so nothing may use it after this line.
  co_return co_await forward(std::move(ctx), std::move(got.data), std::move(got.hold));
}

// A request without an origin header skips the origin rule. With one, the value must equal a
// listed entry byte for byte, so another port or letter case does not match, and an empty value
// counts as an origin too.
runtime::task<Response> respond(const RequestHead& request, BodySource& body, ContextHandle ctx) {
  std::optional<std::string> origin;
  if (has_header(request, "origin")) origin.emplace(first_value(request, "origin"));
  if (origin) {
    bool allowed = false;
    if (visible_ascii(*origin)) {
      for (const auto& candidate : ctx->allowed_origins) {
        if (candidate == *origin) {
          allowed = true;
          break;
        }
      }
    }
    if (!allowed) {
      // Bytes outside visible ASCII are kept out of the log line and the answer.
      std::string shown = visible_ascii(*origin) ? *origin : std::string("<not ASCII>");
      co_return reject(*ctx, http::status::forbidden,
                       fmt::format("Origin not allowed: {}. Add it to transports.http_direct.allowed_origins to allow "
                                   "it.",
                                   shown));
    }
  }
  Response res = co_await handle(request, body, std::move(ctx));
  // Set on the errors from handle as well, so that a page from an allowed origin can read why its
  // request failed.
  if (origin) res.set("access-control-allow-origin", *origin);
  // Needed even without an origin, since a cache must not reuse this answer for a request from a
  // different one.
  res.set("vary", "Origin");
  co_return res;
}

}  // namespace kestrel::http_direct
