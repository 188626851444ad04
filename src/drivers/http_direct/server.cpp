#include "drivers/http_direct/server.hpp"

#include "drivers/net/accept_backoff.hpp"
#include "drivers/net/listen.hpp"
#include "drivers/net/resolve.hpp"
#include "log.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <unordered_map>

namespace kestrel::http_direct {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto http_log = log::targets::http_direct;

namespace {

// Request heads larger than this end the connection.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After a response that leaves a request body unread, how long the rest is
// read and dropped so that closing does not reset the response away.
constexpr std::chrono::seconds kLingerTime{2};

// --- connections ---------------------------------------------------------------

// The request body as the parser stores it, refusing data past the limit as
// it arrives (chunked bodies included).
struct LimitedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The room is reserved by the connection once the budget allows it.
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = asio::buffer_size(buffers);
      if (body_.size() + n > MAX_BODY_BYTES) {
        ec = http::error::body_limit;
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) body_.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<LimitedBody>;

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// One accepted connection: its socket and the deadline that cancels reads.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t armed = 0;  // which deadline is current
  bool timed_out = false;
  bool aborted = false;  // set by the serve loop at shutdown or eviction
  bool evicted = false;

  // Read by the serve loop, which runs elsewhere: since when the connection
  // has waited for its current request head (0 while a request is handled),
  // and whether it has answered a request (its wait is then keep-alive).
  std::atomic<std::int64_t> head_wait_since{now_ticks()};
  std::atomic<bool> answered{false};
  // Tells the serve loop that a place may have come free.
  std::function<void()> waiting_for_head;
};
using ConnectionHandle = std::shared_ptr<Connection>;

// Cancels the connection's pending reads when the deadline passes. Runs on
// the connection's strand like everything else that touches it.
void arm_deadline(const ConnectionHandle& c, std::chrono::steady_clock::duration d) {
  c->timed_out = false;
  std::uint64_t mine = ++c->armed;
  c->timer.expires_after(d);
  c->timer.async_wait([c, mine](error_code ec) {
    if (ec || c->armed != mine) return;
    c->timed_out = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
}

void disarm_deadline(Connection& c) {
  ++c.armed;
  c.timer.cancel();
}

bool expects_continue(const RequestHead& head) {
  auto it = head.find(http::field::expect);
  if (it == head.end()) return false;
  auto v = it->value();
  return beast::iequals(v, "100-continue");
}

// A body of unknown length (chunked) takes budget in steps of this size.
constexpr std::uint64_t kBodyStep = 1024 * 1024;
using Clock = std::chrono::steady_clock;

runtime::task<bool> grow_hold(BodyHold* hold, std::uint64_t n) {
  co_await hold->grow_to(n);
  co_return true;
}

runtime::task<bool> expire_at(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

// Whether the hold has n bytes before the deadline.
runtime::task<bool> hold_room(BodyHold& hold, std::uint64_t n, Clock::time_point until) {
  if (hold.try_grow_to(n)) co_return true;
  auto won = co_await runtime::select_random(grow_hold(&hold, n), expire_at(until));
  co_return won.index() == 0;
}

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(ConnectionHandle conn, beast::flat_buffer& buffer, Parser& parser, std::shared_ptr<BodyBudget> budget)
      : conn_(std::move(conn)), buffer_(buffer), parser_(parser), budget_(std::move(budget)) {}

  runtime::task<BodyOutcome> collect(std::chrono::milliseconds deadline) override {
    BodyOutcome out;
    BodyHold hold(budget_);
    if (!parser_.is_done()) {
      // Room first, memory after: a body that does not fit waits here, and
      // its client is asked to continue only once it fits. The wait is the
      // server's, not the client's: the deadline counts from the room. It
      // ends, since every body that holds room ends within its own deadline.
      const auto declared = parser_.content_length();
      co_await hold.grow_to(declared ? *declared : kBodyStep);
      const auto until = Clock::now() + deadline;
      if (declared) parser_.get().body().reserve(static_cast<std::size_t>(*declared));
      arm_deadline(conn_, deadline);
      error_code ec;
      if (expects_continue(parser_.get()) && parser_.get().version() == 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(conn_->socket, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        ec = wec;
      }
      bool no_room = false;
      while (!ec && !parser_.is_done()) {
        std::uint64_t have = parser_.get().body().size();
        if (!declared && have + kBodyStep > hold.bytes() && !co_await hold_room(hold, have + 2 * kBodyStep, until)) {
          no_room = true;
          break;
        }
        auto [rec, rn] =
            co_await http::async_read_some(conn_->socket, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
        ec = rec;
      }
      disarm_deadline(*conn_);
      if (no_room) {
        out.kind = BodyOutcome::Kind::timed_out;
        co_return out;
      }
      if (ec) {
        if (conn_->timed_out) {
          out.kind = BodyOutcome::Kind::timed_out;
        } else if (ec == http::error::body_limit) {
          out.kind = BodyOutcome::Kind::too_large;
        } else {
          out.kind = BodyOutcome::Kind::failed;
          out.error = ec.message();
        }
        co_return out;
      }
    }
    out.data = std::move(parser_.get().body());
    out.hold = std::move(hold);
    co_return out;
  }

 private:
  ConnectionHandle conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::shared_ptr<BodyBudget> budget_;
};

// IMF-fixdate of the current second, built without the locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    cached = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_at = now;
  }
  return cached;
}

// Framing of a response on this connection. Returns whether the connection
// ends after it.
bool frame_response(Response& res, const Parser& parser) {
  const auto& request = parser.get();
  bool body_unread = !parser.is_done();
  bool close = body_unread || !request.keep_alive() || res.find("connection") != res.end();
  res.version(request.version() == 10 ? 10 : 11);
  res.set("date", http_date());
  if (res.result() != http::status::no_content) res.set("content-length", std::to_string(res.body().size()));
  if (request.method() == http::verb::head) res.body().clear();
  if (close) {
    if (res.find("connection") == res.end() && (body_unread || request.version() == 11)) res.set("connection", "close");
  } else if (request.version() == 10) {
    res.set("connection", "keep-alive");
  }
  return close;
}

// Why the head leaves the body's length in doubt, or nullopt. The parser
// refuses a chunked body that also declares a length, and lengths that do not
// read as one number; a request transfer coding that does not end in chunked
// (with or without a length beside it) leaves the length unknown.
std::optional<std::string> ambiguous_framing(const error_code& ec, const Parser& parser) {
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
      ec == http::error::bad_transfer_encoding)
    return ec.message();
  if (ec) return std::nullopt;
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  if (!parser.chunked()) return std::string("transfer coding does not end in chunked");
  return std::nullopt;
}

// The answer to a head whose framing is in doubt: nothing after it on the
// connection can be read as a request.
Response framing_refusal(const ServerContext& ctx, const std::string& why) {
  Response res = reject(ctx, http::status::bad_request, fmt::format("Invalid request framing: {}", why));
  res.set("date", http_date());
  res.set("content-length", std::to_string(res.body().size()));
  res.set("connection", "close");
  return res;
}

// Reads and drops what the peer still sends, for a short while, after our
// side is shut down.
runtime::task<void> linger(ConnectionHandle conn) {
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  arm_deadline(conn, kLingerTime);
  std::array<char, 16384> scratch;
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  disarm_deadline(*conn);
}

runtime::task<void> serve_connection(ConnectionHandle conn, ContextHandle ctx) {
  const std::string name = ctx->name;
  beast::flat_buffer buffer;
  bool lingering = false;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);

    if (!first) {
      conn->head_wait_since.store(now_ticks());
      conn->waiting_for_head();
    }
    arm_deadline(conn, kHeaderReadTimeout);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    disarm_deadline(*conn);
    conn->head_wait_since.store(0);
    if (conn->aborted) {
      if (conn->evicted)
        LOG_DEBUG(http_log, "{}: Connection closed with error: {}", name,
                  "no complete request head while the server was full");
      co_return;
    }
    if (auto why = ambiguous_framing(ec, parser)) {
      Response res = framing_refusal(*ctx, *why);
      auto [wec, wn] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
      if (conn->aborted) co_return;
      lingering = !wec;
      break;
    }
    if (ec) {
      // A peer that closes between requests ends the connection cleanly.
      if (ec != http::error::end_of_stream) {
        std::string why = conn->timed_out ? make_error_code(beast::error::timeout).message() : ec.message();
        LOG_DEBUG(http_log, "{}: Connection closed with error: {}", name, why);
      }
      break;
    }
    if (parser.get().version() != 10 && parser.get().version() != 11) {
      LOG_DEBUG(http_log, "{}: Connection closed with error: {}", name, "unsupported HTTP version");
      break;
    }

    ConnectionBody body(conn, buffer, parser, ctx->body_budget);
    Response res = co_await respond(parser.get(), body, ctx);
    if (conn->aborted) co_return;

    bool close = frame_response(res, parser);
    auto [wec, wn] = co_await http::async_write(conn->socket, res, asio::as_tuple(asio::use_awaitable));
    if (conn->aborted) co_return;
    if (wec) {
      LOG_DEBUG(http_log, "{}: Connection closed with error: {}", name, wec.message());
      break;
    }
    if (close) {
      lingering = !parser.is_done();
      break;
    }
    conn->answered.store(true);
  }
  if (lingering) co_await linger(conn);
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
}

// --- serve loop ----------------------------------------------------------------

struct Accepted {
  error_code ec;
  tcp::socket socket;
};
struct Finished {
  std::uint64_t id;
};
struct PauseOver {};
struct HeadWait {};
using ServeEvent = std::variant<Accepted, Finished, PauseOver, HeadWait>;

using Connections = std::unordered_map<std::uint64_t, ConnectionHandle>;

// The connection that gives up its place to a new one when the server is
// full: of those waiting for a request head, an idle keep-alive one first,
// then the one that has waited longest.
Connections::iterator eviction_candidate(Connections& tasks) {
  auto best = tasks.end();
  std::int64_t best_since = 0;
  bool best_idle = false;
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    std::int64_t since = it->second->head_wait_since.load();
    if (since == 0) continue;
    bool idle = it->second->answered.load();
    if (best == tasks.end() || (idle && !best_idle) || (idle == best_idle && since < best_since)) {
      best = it;
      best_since = since;
      best_idle = idle;
    }
  }
  return best;
}

void abort_connection(const ConnectionHandle& conn, bool evicted) {
  asio::post(conn->socket.get_executor(), [conn, evicted] {
    conn->aborted = true;
    conn->evicted = evicted;
    error_code ignored;
    conn->socket.close(ignored);
    conn->timer.cancel();
  });
}

}  // namespace

runtime::task<BindResult> bind(std::string address) { return net::bind_listener(std::move(address)); }

runtime::task<void> serve(tcp::acceptor listener, ContextHandle ctx, runtime::SignalReceiver shutdown) {
  const std::string name = ctx->name;
  // Named members, not a structured binding, as the lambdas below capture them.
  auto queue = runtime::make_unbounded_queue<ServeEvent>();
  auto& events = queue.first;
  auto& inbox = queue.second;
  Connections tasks;
  std::uint64_t next_id = 0;
  bool accepting = false;  // an accept is outstanding, or paused after a failure
  net::AcceptBackoff backoff(http_log, name);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A connection accepted while the server is full, until a place is found.
  std::optional<tcp::socket> arrived;
  // Set while arrived waits and no connection could give up its place.
  auto place_wanted = std::make_shared<std::atomic<bool>>(false);

  auto admit = [&](tcp::socket socket) {
    std::uint64_t id = next_id++;
    auto strand = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->waiting_for_head = [tx = events, place_wanted]() mutable {
      if (place_wanted->exchange(false)) tx.try_push(ServeEvent(std::in_place_index<3>, HeadWait{}));
    };
    tasks.emplace(id, conn);
    asio::co_spawn(strand, serve_connection(conn, ctx), [tx = events, id](std::exception_ptr e) mutable {
      if (e) runtime::report_escaped(e, "HTTP connection task");
      tx.try_push(ServeEvent(std::in_place_index<1>, Finished{id}));
    });
  };
  // A full server makes room by closing the connection that has gone
  // longest without a complete request head, so slow clients cannot hold
  // every place; with none waiting for a head, the new one waits.
  auto place_arrived = [&] {
    if (!arrived) return;
    if (tasks.size() >= ctx->max_connections) {
      place_wanted->store(true);
      auto victim = eviction_candidate(tasks);
      if (victim == tasks.end()) return;
      place_wanted->store(false);
      abort_connection(victim->second, true);
      tasks.erase(victim);
    }
    admit(std::move(*arrived));
    arrived.reset();
  };

  // At most one accept is outstanding, and none while an accepted connection
  // waits for a place; an accepted socket is never lost to a cancelled wait
  // because the result goes through the queue.
  auto accept_more = [&] {
    if (accepting || arrived) return;
    accepting = true;
    listener.async_accept(asio::make_strand(runtime::io()), [tx = events](error_code ec, tcp::socket socket) mutable {
      tx.try_push(ServeEvent(std::in_place_index<0>, Accepted{ec, std::move(socket)}));
    });
  };
  accept_more();

  for (;;) {
    // Named first: the compiler destroys temporaries of a co_await twice.
    auto stop = shutdown.wait();
    auto next = inbox.recv();
    auto event = co_await runtime::select_random(std::move(stop), std::move(next));
    if (event.index() == 0) {
      LOG_DEBUG(http_log, "{}: Shutdown signal received", name);
      break;
    }
    auto item = std::move(std::get<1>(event));
    if (!item) break;
    if (auto* done = std::get_if<Finished>(&*item)) {
      tasks.erase(done->id);
    } else if (std::holds_alternative<PauseOver>(*item)) {
      accepting = false;
    } else if (auto* accepted = std::get_if<Accepted>(&*item)) {
      accepting = false;
      if (accepted->ec) {
        auto wait = backoff.failed(accepted->ec, net::os_error_text(accepted->ec));
        if (wait.count()) {
          // The next accept waits for the pause; the other arms go on.
          accepting = true;
          pause.expires_after(wait);
          pause.async_wait([tx = events](error_code) mutable { tx.try_push(ServeEvent(std::in_place_index<2>)); });
        }
      } else {
        backoff.accepted();
        arrived.emplace(std::move(accepted->socket));
      }
    }
    place_arrived();
    accept_more();
  }

  // Abort what is still open: pending operations end at once and the tasks
  // leave without answering.
  for (auto& [id, conn] : tasks) abort_connection(conn, false);
  tasks.clear();
  pause.cancel();
  error_code ignored;
  listener.close(ignored);
}

// --- the driver ------------------------------------------------------------------

namespace {

runtime::task<void> start_task(ContextHandle ctx, Run run, std::string address, std::string name, StartReply ready) {
  auto serving = co_await net::listen_for(run, address, ready);
  if (!serving) co_return;
  LOG_DEBUG(http_log, "{}: HTTP Direct server started on http://{}", name, address);
  ready.send(std::nullopt);

  co_await serve(std::move(serving->listener), std::move(ctx), std::move(serving->shutdown));

  run.ended();
  LOG_DEBUG(http_log, "{}: HTTP Direct server stopped", name);
  run.released();
}

}  // namespace

HttpDirectServer::HttpDirectServer(std::string name, std::string host, std::uint16_t port,
                                   std::vector<std::string> allowed_origins, InboundHandle sink)
    : name_(std::move(name)),
      host_(std::move(host)),
      port_(port),
      context_(std::make_shared<const ServerContext>(ServerContext{name_, std::move(sink), std::move(allowed_origins),
                                                                   std::chrono::seconds(30), 64,
                                                                   std::make_shared<BodyBudget>(kBodyBudgetBytes)})) {}

void HttpDirectServer::start(StartReply reply) {
  runtime::spawn(start_task(context_, life_->begin(), fmt::format("{}:{}", host_, port_), name_, std::move(reply)));
}

void HttpDirectServer::stop() { life_->stop(); }

PublishResult HttpDirectServer::publish(std::string, std::optional<std::string>) { return PublishRefusal::InboundOnly; }

DriverFuture HttpDirectServer::subscribe(std::string) { return ready_future(); }

DriverFuture HttpDirectServer::unsubscribe(std::string) { return ready_future(); }

}  // namespace kestrel::http_direct
