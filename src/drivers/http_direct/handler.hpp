// The request handler of the HTTP direct server: the origin rule and CORS
// headers (respond), the checks from path to delivery (handle), and the small
// response builders. No sockets here: the body arrives through a BodySource
// that the connection task supplies.
#pragma once

#include "drivers/http_direct/body_budget.hpp"
#include "drivers/inbound.hpp"
#include "runtime/runtime.hpp"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::http_direct {

namespace http = boost::beast::http;

// A body of exactly this many bytes is accepted; one byte more is refused.
inline constexpr std::uint64_t MAX_BODY_BYTES = 64ull * 1024 * 1024;
// Bodies longer than this get a warning line with a summary.
inline constexpr std::size_t kLargeRequestBytes = 100000;

using Response = http::response<http::string_body>;
using RequestHead = http::request_header<>;

// Shared by the serve loop, every connection task and the handler; never
// changed after creation.
struct ServerContext {
  std::string name;
  InboundHandle sink;  // where valid envelopes go; null: answered 503
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  std::size_t max_connections = 64;
  // Bodies held at once over every connection; none: no bound.
  std::shared_ptr<BodyBudget> body_budget;
};
using ContextHandle = std::shared_ptr<const ServerContext>;

// How collecting a request body ended.
struct BodyOutcome {
  enum class Kind { complete, timed_out, too_large, failed };
  Kind kind = Kind::complete;
  std::string data;   // the body, when complete
  std::string error;  // the reader's text, when failed
  BodyHold hold;      // the budget the body takes, until it is handed on
};

// The rest of the current request, as the connection reads it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Collects the whole body through the MAX_BODY_BYTES limit, within one
  // deadline; first waits for the body's room in the context's budget, and
  // the deadline counts from then (a body of unknown length that needs
  // more room on the way waits within it).
  virtual runtime::task<BodyOutcome> collect(std::chrono::milliseconds deadline) = 0;
};

// The first content-length value as an unsigned number, when it reads as one.
std::optional<std::uint64_t> declared_length(const http::fields& headers);

// The path of a request target without its query ("/" for an empty path of
// an absolute target, "" for a target with no path at all).
std::string target_path(std::string_view target);

Response json_response(http::status status, std::string body);
Response error_response(http::status status, std::string_view message);
// error_response after a debug line naming the status and the message.
Response reject(const ServerContext& ctx, http::status status, std::string message);

// Everything but the origin rule and the CORS headers.
runtime::task<Response> handle(const RequestHead& request, BodySource& body, ContextHandle ctx);
// The one entry point: origin rule, handle, CORS headers.
runtime::task<Response> respond(const RequestHead& request, BodySource& body, ContextHandle ctx);

// "30" for 30 seconds, "1.5" for 1500 ms: a duration in seconds without
// trailing zeros.
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace kestrel::http_direct
