// The driver record, its Driver operations, the start and stop tasks, the
// command queue and the connection loop with its keepalive.
#include "drivers/websocket_api/client.hpp"

#include "drivers/net/close_watch.hpp"
#include "drivers/net/url_redact.hpp"
#include "drivers/websocket_api/connect.hpp"
#include "drivers/websocket_api/url.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "payload_summary.hpp"
#include "runtime/select.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace kestrel::websocket_api {

namespace beast = boost::beast;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto api_log = log::targets::websocket_api;

namespace {

constexpr auto kFirstAttemptWait = 15s;
constexpr std::uint32_t kFirstDelay = 2;
constexpr std::uint32_t kMaxDelay = 60;
// Inbound messages read ahead of the loop.
constexpr std::size_t kInboundAhead = 16;
// A tick later than this counts as missed: the next one comes a full period
// after it rather than bunched behind it.
constexpr auto kTickTolerance = 5ms;
// How long a close, begun by either side, may wait for the service to end
// the stream.
constexpr auto kCloseGrace = 2s;

void report_loop_escape(std::exception_ptr e) {
  if (e) runtime::report_escaped(e, "websocket_api task");
}

}  // namespace

namespace {
// What a command weighs in a batch: its texts.
std::size_t text_bytes(const OutgoingCommand& command) {
  if (auto* p = std::get_if<Publish>(&command))
    return p->event_type.size() + p->payload.size() + (p->topic ? p->topic->size() : 0);
  if (auto* sub = std::get_if<Subscribe>(&command)) return sub->topic.size();
  if (auto* unsub = std::get_if<Unsubscribe>(&command)) return unsub->topic.size();
  return 0;
}
}  // namespace

namespace {

// --- inbound messages ----------------------------------------------------------

struct Inbound {
  enum class Kind { Text, Binary, Control, End, Error };
  Kind kind;
  std::string data;
  boost::system::error_code ec;
};

// What the reader has read and the loop has not yet taken, in arrival order.
// It lives under the command queue's condition, so that the loop waits for
// an inbound message, a command, the shutdown signal and the keepalive tick
// with one wait (woken for the last two by small watchers below).
class InboundQueue {
 public:
  explicit InboundQueue(std::shared_ptr<CommandReceiver::State> commands) : q_(std::move(commands)) {}

  // Control frames and the end of the stream never wait for room.
  void push_now(Inbound m) {
    {
      std::lock_guard lock(q_->cond.mutex());
      if (closed_) return;
      items_.push_back(std::move(m));
    }
    q_->cond.notify_all();
  }

  // Waits for room; false once the loop is done with the connection.
  runtime::task<bool> push(Inbound m) {
    co_await q_->cond.wait([&] { return closed_ || messages_ < kInboundAhead; });
    {
      std::lock_guard lock(q_->cond.mutex());
      if (closed_) co_return false;
      ++messages_;
      items_.push_back(std::move(m));
    }
    q_->cond.notify_all();
    co_return true;
  }

  std::optional<Inbound> try_pop() {
    std::optional<Inbound> out;
    {
      std::lock_guard lock(q_->cond.mutex());
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      if (out->kind == Inbound::Kind::Text || out->kind == Inbound::Kind::Binary) --messages_;
    }
    q_->cond.notify_all();
    return out;
  }

  void wake_for_shutdown() { wake(shutdown_seen_); }
  void wake_for_tick() { wake(tick_due_); }

  // Until there is something for the loop: a message, a command (or the
  // queue's end) when it takes commands, the shutdown signal or a due tick.
  runtime::task<void> ready(bool commands) {
    co_await q_->cond.wait([&] { return !items_.empty() || (commands && q_->ready()) || shutdown_seen_ || tick_due_; });
    std::lock_guard lock(q_->cond.mutex());
    tick_due_ = false;
  }

  void close() {
    {
      std::lock_guard lock(q_->cond.mutex());
      closed_ = true;
      items_.clear();
    }
    q_->cond.notify_all();
  }

 private:
  void wake(bool& flag) {
    {
      std::lock_guard lock(q_->cond.mutex());
      flag = true;
    }
    q_->cond.notify_all();
  }

  std::shared_ptr<CommandReceiver::State> q_;
  std::deque<Inbound> items_;
  std::size_t messages_ = 0;
  bool closed_ = false;
  bool shutdown_seen_ = false;
  bool tick_due_ = false;
};

// Wakes the loop's wait when the shutdown signal fires (or is dropped).
runtime::task<void> watch_shutdown(runtime::SignalReceiver& shutdown, std::shared_ptr<InboundQueue> inbound) {
  try {
    co_await shutdown.wait();
  } catch (const boost::system::system_error&) {
    co_return;  // the connection ended first
  }
  inbound->wake_for_shutdown();
}

// How a read ended: a close from the service, or the end of the stream, is
// the end; anything else is an error.
Inbound read_ended(const boost::system::error_code& ec, const net::CloseWatch& close) {
  bool end = close.peer_closed || ec == websocket::error::closed || ec == asio::error::eof ||
             ec == beast::http::error::end_of_stream;
  if (end) return Inbound{Inbound::Kind::End, {}, ec};
  // Cut off after a bad frame: below a TLS stream the failure that began the
  // close gives way to the cut's own.
  static const auto& websocket_failures = boost::system::error_code(websocket::error::closed).category();
  if (close.cut_off && ec.category() != websocket_failures)
    return Inbound{Inbound::Kind::Error, "the service sent a frame that broke the protocol", ec};
  return Inbound{Inbound::Kind::Error, ec.message(), ec};
}

// --- sending -------------------------------------------------------------------

// Bounds every write on one connection with a single timer, so that a send
// costs no timer of its own: the timer sleeps until the running write's
// deadline (or a grace period while idle) and cancels the socket when a
// write overstays (the connection is then given up).
struct SendWatch {
  explicit SendWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool writing = false;
  bool expired = false;
  bool done = false;
  Clock::time_point deadline{};
};

// Mask keys for the frames this driver writes itself, drawn from the
// system's random generator a block at a time.
class MaskKeys {
 public:
  MaskKey next() {
    if (used_ + 4 > pool_.size()) refill();
    MaskKey key;
    std::memcpy(key.data(), pool_.data() + used_, 4);
    used_ += 4;
    return key;
  }

 private:
  void refill() {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
      std::random_device device;
      for (auto& b : pool_) b = static_cast<unsigned char>(device());
    }
    used_ = 0;
  }
  std::array<unsigned char, 1024> pool_{};
  std::size_t used_ = pool_.size();
};

template <class Ws>
constexpr bool plain_tcp =
    std::is_same_v<std::decay_t<decltype(std::declval<Ws&>().next_layer().next_layer())>, tcp::socket>;

// Text frames are put together here rather than by the WebSocket layer, so
// that a run of them leaves in one write with no hand-over per frame. The
// layer still writes the control frames (pings, pongs, close) through the
// same gathering stream, so everything leaves in order.
struct Frames {
  MaskKeys keys;
  // Over plain TCP the frames are built here and handed to the socket at
  // once; over TLS they go straight to what is gathered.
  std::vector<char> out;

  template <class Ws>
  std::vector<char>& buffer(Ws& ws) {
    if constexpr (plain_tcp<Ws>)
      return out;
    else
      return ws.next_layer().gather_buffer();
  }
};

// The frame of every command but Close.
std::string command_frame(const OutgoingCommand& command, const std::string& name) {
  if (auto* sub = std::get_if<Subscribe>(&command)) return subscribe_frame(sub->topic);
  if (auto* unsub = std::get_if<Unsubscribe>(&command)) return unsubscribe_frame(unsub->topic);
  const auto& publish = std::get<Publish>(command);
  if (publish.payload.size() > kLargePayload && log::enabled(log::Level::Warning)) {
    boost::system::error_code ec;
    json::value payload = json::parse(publish.payload, ec, {}, json_options());
    std::optional<std::string> type = publish.event_type;
    LOG_WARNING(api_log, "{}: Large payload ({} bytes) | {}", name, publish.payload.size(),
                describe_large_payload(type, publish.topic, payload));
  }
  return publish_frame(publish.event_type, publish.payload, publish.topic);
}

// The outcome of a run of commands taken at once: whether the connection
// stands, and whether a Close came (the commands after it are dropped).
struct StepOutcome {
  bool connected = true;
  bool close = false;
};

// --- the connection loop -------------------------------------------------------

enum class Served { Lost, Ended };

struct LoopContext {
  std::string name;
  Keepalive keepalive;
  SharedState state;
  CommandReceiver& commands;
  runtime::SignalReceiver& shutdown;
  Run& run;
};

// One connection to the service: its stream with the reader, the close
// watch and the send watch on it, the frames it writes itself, and the loop
// that serves it. Everything on it runs on the connection loop's strand.
// The watchers hold the session, so that it outlives the last of them.
template <class Conn>
class Session : public std::enable_shared_from_this<Session<Conn>> {
 public:
  Session(std::shared_ptr<Conn> conn, LoopContext& ctx, const asio::any_io_executor& ex)
      : conn_(std::move(conn)),
        ctx_(ctx),
        name_(ctx.name),
        keepalive_(ctx.keepalive),
        inbound_(std::make_shared<InboundQueue>(ctx.commands.shared())),
        close_(std::make_shared<net::CloseWatch>(ex)),
        watch_(ex),
        ex_(ex) {}

  // Serves the connection until it is lost or ended, then drops it.
  runtime::task<Served> run();

 private:
  using Ws = decltype(Conn::ws);
  Ws& ws() { return conn_->ws; }

  runtime::task<void> read_messages(std::shared_ptr<Session> self);
  runtime::task<void> watch_closing(std::shared_ptr<Session> self);
  runtime::task<void> watch_sends(std::shared_ptr<Session> self);

  template <class Write>
  runtime::task<std::pair<bool, bool>> write_within(std::chrono::nanoseconds limit, Write write);
  bool gather_text(std::string_view text);
  runtime::task<bool> send_gathered(std::size_t payload_bytes);
  runtime::task<bool> send_text_within(const std::string& text);
  runtime::task<bool> ping_within();
  runtime::task<void> close_within();
  runtime::task<StepOutcome> command_step(std::vector<OutgoingCommand>& commands);

  runtime::task<Served> serve();
  bool lost();

  std::shared_ptr<Conn> conn_;
  LoopContext& ctx_;
  // Copies for the watchers, which may outlive the loop.
  std::string name_;
  Keepalive keepalive_;
  std::shared_ptr<InboundQueue> inbound_;
  std::shared_ptr<net::CloseWatch> close_;
  SendWatch watch_;
  Frames frames_;
  asio::any_io_executor ex_;
  // A send refused because a close has begun (the service's close frame, or
  // a frame that broke the protocol, is being answered): the read's end,
  // which the close watch bounds, tells which it was. Until then the loop
  // takes no commands and sends no pings.
  bool closing_ = false;
};

// The receiving half: reads whole messages until the stream ends, so that
// the loop can wait on a queue instead of a socket read.
template <class Conn>
runtime::task<void> Session<Conn>::read_messages(std::shared_ptr<Session>) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      inbound_->push_now(read_ended(ec, *close_));
      co_return;
    }
    Inbound message{
        ws().got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary, beast::buffers_to_string(buffer.data()), {}};
    if (!co_await inbound_->push(std::move(message))) co_return;
  }
}

// Cuts off a connection whose close has waited the grace for the service
// to end the stream. Ending the receiving side first lets the pending read
// finish as the close would have (with the failure that began it, over
// plain TCP); a service that keeps sending holds even that up, so the
// socket is closed one grace later.
template <class Conn>
runtime::task<void> Session<Conn>::watch_closing(std::shared_ptr<Session>) {
  std::function<bool()> closing = [c = conn_.get()] { return !c->ws.is_open(); };
  auto overdue = net::close_overdue(close_, std::move(closing), kCloseGrace);
  if (!co_await std::move(overdue)) co_return;
  close_->cut_off = true;
  auto& socket = beast::get_lowest_layer(ws());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_receive, ignored);
  auto slept = net::close_watch_sleep(close_, kCloseGrace);
  if (co_await std::move(slept)) socket.close(ignored);
}

// Gathered bytes count as sent only once written: a flush gets the same
// limit as one message of its size.
template <class Conn>
runtime::task<void> Session<Conn>::watch_sends(std::shared_ptr<Session>) {
  auto gathered = ws().next_layer().state();
  auto flush_deadline = [&] {
    auto limit = keepalive_.send_limit({OutboundSize::Kind::Binary, gathered->writing.size()});
    return std::pair{gathered->flush_started + limit, limit};
  };
  while (!watch_.done) {
    auto next = Clock::now() + keepalive_.grace;
    if (watch_.writing) next = std::min(next, watch_.deadline);
    if (gathered->flushing) next = std::min(next, flush_deadline().first);
    watch_.timer.expires_at(next);
    co_await watch_.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (watch_.done) break;
    auto now = Clock::now();
    bool write_late = watch_.writing && now >= watch_.deadline;
    bool flush_late = !write_late && gathered->flushing && now >= flush_deadline().first;
    if (!write_late && !flush_late) continue;
    if (write_late) {
      watch_.expired = true;
      watch_.writing = false;
    } else {
      LOG_WARNING(api_log, "{}: Send not completed within {}s", name_, format_seconds(flush_deadline().second));
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws()).cancel(ignored);
  }
}

// Runs one write, allowing limit. Result: (written, ran out of time).
template <class Conn>
template <class Write>
runtime::task<std::pair<bool, bool>> Session<Conn>::write_within(std::chrono::nanoseconds limit, Write write) {
  watch_.expired = false;
  watch_.deadline = Clock::now() + limit;
  watch_.writing = true;
  boost::system::error_code ec = co_await write();
  watch_.writing = false;
  bool expired = std::exchange(watch_.expired, false);
  co_return std::pair<bool, bool>{!ec && !expired, expired};
}

template <class Conn>
bool Session<Conn>::gather_text(std::string_view text) {
  // Once a close frame went either way, no data frame may follow.
  if (!ws().is_open()) return false;
  append_masked_text_frame(frames_.buffer(ws()), frames_.keys.next(), text);
  return true;
}

// Writes the frames built, allowing the limit of one message of
// payload_bytes: they count as sent once all of them are written. Over plain
// TCP the socket (non-blocking) takes what it can at once, and a send it
// takes whole waits for no completion.
template <class Conn>
runtime::task<bool> Session<Conn>::send_gathered(std::size_t payload_bytes) {
  if constexpr (plain_tcp<Ws>) {
    auto& gathering = ws().next_layer();
    bool all;
    if (gathering.next_layer().non_blocking()) {
      all = gathering.write_now(asio::buffer(frames_.out));
    } else {
      auto& pending = gathering.gather_buffer();
      pending.insert(pending.end(), frames_.out.begin(), frames_.out.end());
      all = false;
    }
    frames_.out.clear();
    if (all) co_return true;
  }
  auto limit = keepalive_.send_limit({OutboundSize::Kind::Text, payload_bytes});
  auto write = [this]() -> runtime::task<boost::system::error_code> {
    auto [ec] = co_await ws().next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto [sent, expired] = co_await write_within(limit, std::move(write));
  if (expired) LOG_WARNING(api_log, "{}: Send not completed within {}s", name_, format_seconds(limit));
  co_return sent;
}

// One text message written and flushed within its send limit.
template <class Conn>
runtime::task<bool> Session<Conn>::send_text_within(const std::string& text) {
  if (!gather_text(text)) co_return false;
  co_return co_await send_gathered(text.size());
}

// An empty ping within its send limit.
template <class Conn>
runtime::task<bool> Session<Conn>::ping_within() {
  auto limit = keepalive_.send_limit({OutboundSize::Kind::Ping, 0});
  auto write = [this]() -> runtime::task<boost::system::error_code> {
    websocket::ping_data empty;
    auto [ec] = co_await ws().async_ping(empty, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto [sent, expired] = co_await write_within(limit, std::move(write));
  if (expired) LOG_WARNING(api_log, "{}: Send not completed within {}s", name_, format_seconds(limit));
  co_return sent;
}

// A close frame, allowing grace; failures and the time running out are
// ignored.
template <class Conn>
runtime::task<void> Session<Conn>::close_within() {
  auto write = [this]() -> runtime::task<boost::system::error_code> {
    websocket::close_reason reason(websocket::close_code::normal);
    auto [ec] = co_await ws().async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  co_await write_within(keepalive_.grace, std::move(write));
}

// The command step for a run of commands taken at once: their frames leave
// in one write, in queue order.
template <class Conn>
runtime::task<StepOutcome> Session<Conn>::command_step(std::vector<OutgoingCommand>& commands) {
  StepOutcome outcome;
  std::size_t payload_bytes = 0;
  bool gathered = false;
  for (const auto& command : commands) {
    if (std::holds_alternative<Close>(command)) {
      outcome.close = true;
      break;
    }
    std::string frame = command_frame(command, name_);
    payload_bytes += frame.size();
    if (!gather_text(frame)) {
      frames_.out.clear();  // none of the run leaves
      outcome.connected = false;
      co_return outcome;
    }
    gathered = true;
  }
  if (gathered) outcome.connected = co_await send_gathered(payload_bytes);
  co_return outcome;
}

template <class Conn>
bool Session<Conn>::lost() {
  closing_ = !ws().is_open();
  return !closing_;
}

// Re-sends the subscriptions, then serves the connection pass after pass.
// Each pass takes the first ready source in a fixed order: the shutdown
// signal, an inbound message, a command, the keepalive tick.
template <class Conn>
runtime::task<Served> Session<Conn>::serve() {
  auto& ctx = ctx_;
  {
    auto guard = co_await ctx.state->lock().read();
    for (const auto& topic : ctx.state->value().topics) {
      std::string frame = subscribe_frame(topic);
      if (co_await send_text_within(frame)) continue;
      if (lost()) co_return Served::Lost;
      break;
    }
  }
  std::vector<OutgoingCommand> batch;
  const auto period = ctx.keepalive.grace;
  auto next_tick = Clock::now() + period;
  bool ping_outstanding = false;
  asio::steady_timer tick_timer(ex_);
  Clock::time_point armed_for{};
  for (;;) {
    if (ctx.shutdown.ready()) {
      LOG_DEBUG(api_log, "{}: Shutdown signal received", ctx.name);
      co_await close_within();
      ctx.run.ended();
      co_return Served::Ended;
    }
    if (auto message = inbound_->try_pop()) {
      ping_outstanding = false;
      switch (message->kind) {
        case Inbound::Kind::Binary:
          if (!text::valid_utf8(message->data)) break;
          [[fallthrough]];
        case Inbound::Kind::Text:
          co_await handle_incoming_message(ctx.state, std::move(message->data), ctx.name);
          break;
        case Inbound::Kind::Control:
          break;
        case Inbound::Kind::End:
          co_return Served::Lost;
        case Inbound::Kind::Error:
          LOG_ERROR(api_log, "{}: WebSocket error: {}", ctx.name, message->data);
          co_return Served::Lost;
      }
      continue;
    }
    if (closing_) {
      co_await inbound_->ready(false);
      continue;
    }
    // Every command queued by now is taken at once and its frames written
    // back to back: the pass takes them as one.
    if (ctx.commands.take_batch(batch, kGatherLimit, text_bytes)) {
      StepOutcome step = co_await command_step(batch);
      batch.clear();
      if (!step.connected && lost()) co_return Served::Lost;
      if (step.close) {
        co_await close_within();
        ctx.run.ended();
        co_return Served::Ended;
      }
      continue;
    }
    if (ctx.commands.ended()) {
      // The queue was replaced by a later start (or the driver discarded).
      co_await close_within();
      co_return Served::Ended;
    }
    auto now = Clock::now();
    if (now >= next_tick) {
      next_tick = now > next_tick + kTickTolerance ? now + period : next_tick + period;
      if (ping_outstanding) {
        LOG_WARNING(api_log, "{}: No response to ping within {}s", ctx.name, format_seconds(ctx.keepalive.grace));
        co_return Served::Lost;
      }
      if (!co_await ping_within() && lost()) co_return Served::Lost;
      ping_outstanding = true;
      continue;
    }
    if (armed_for != next_tick) {
      armed_for = next_tick;
      tick_timer.expires_at(next_tick);
      std::weak_ptr<InboundQueue> weak = inbound_;
      tick_timer.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto q = weak.lock()) q->wake_for_tick();
      });
    }
    co_await inbound_->ready(true);
  }
}

template <class Conn>
runtime::task<Served> Session<Conn>::run() {
  std::weak_ptr<InboundQueue> weak = inbound_;
  auto close = close_;
  // Pings and pongs count as inbound messages, in their order of arrival; a
  // close shows as the read's end.
  ws().control_callback([weak, close](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      close->peer_closed = true;
      return;
    }
    if (auto q = weak.lock()) q->push_now(Inbound{Inbound::Kind::Control, {}, {}});
  });
  if constexpr (std::is_same_v<Conn, PlainConnection>) {
    // For the frames handed to the socket at once; the stream's own
    // operations are unaffected.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws()).non_blocking(true, ignored);
  }
  auto self = this->shared_from_this();
  asio::co_spawn(ex_, read_messages(self), report_loop_escape);
  asio::co_spawn(ex_, watch_closing(self), report_loop_escape);
  asio::co_spawn(ex_, watch_sends(self), report_loop_escape);
  // The signal outlives the watcher's completion, which holds it.
  auto stop_watching = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex_, watch_shutdown(ctx_.shutdown, inbound_),
                 asio::bind_cancellation_slot(stop_watching->slot(),
                                              [stop_watching](std::exception_ptr e) { report_loop_escape(e); }));
  Served served = co_await serve();
  stop_watching->emit(asio::cancellation_type::terminal);
  // Dropping both halves: the reader's pending read ends with the socket.
  watch_.done = true;
  watch_.timer.cancel();
  close_->stop();
  inbound_->close();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws()).close(ignored);
  co_return served;
}

runtime::task<void> run_connection_loop(runtime::SignalSender first_attempt, std::string name, std::string url,
                                        std::optional<std::string> api_key, Keepalive keepalive, SharedState state,
                                        Run run, CommandReceiver commands, runtime::SignalReceiver shutdown) {
  std::uint32_t delay = kFirstDelay;
  bool earlier_attempt = false;
  LoopContext ctx{name, keepalive, state, commands, shutdown, run};
  for (;;) {
    ConnectOutcome outcome = co_await connect_ws(name, url, api_key);
    if (auto* fatal = std::get_if<FatalFailure>(&outcome)) {
      LOG_ERROR(api_log, "{}: {}", name, fatal->text);
      std::optional<std::string> text = fatal->text;
      co_await run.set_error(std::move(text));
      if (first_attempt) first_attempt.send(runtime::Unit{});
      co_return;
    }
    // Answered once the error cell is written, so that a start that fails
    // never leaves the status reading "RUNNING" behind it.
    if (auto* failed = std::get_if<AttemptFailure>(&outcome)) {
      std::string message = "WebSocket connection failed: " + failed->text;
      LOG_ERROR(api_log, "{}: {}", name, message);
      std::optional<std::string> text = std::move(message);
      co_await run.set_error(std::move(text));
      if (first_attempt) first_attempt.send(runtime::Unit{});
      earlier_attempt = true;
    } else {
      std::optional<std::string> none;
      co_await run.set_error(std::move(none));
      if (first_attempt) first_attempt.send(runtime::Unit{});
      if (earlier_attempt)
        LOG_INFO(api_log, "{}: WebSocket connection re-established", name);
      else
        LOG_DEBUG(api_log, "{}: WebSocket connection established", name);
      auto& conn = std::get<WsConnection>(outcome);
      auto ex = co_await asio::this_coro::executor;
      Served served;
      if (conn.index() == 0) {
        auto session = std::make_shared<Session<PlainConnection>>(std::move(std::get<0>(conn)), ctx, ex);
        served = co_await session->run();
      } else {
        auto session = std::make_shared<Session<TlsConnection>>(std::move(std::get<1>(conn)), ctx, ex);
        served = co_await session->run();
      }
      if (served == Served::Ended) co_return;
      delay = kFirstDelay;
      LOG_WARNING(api_log, "{}: Connection lost, reconnecting in {}s...", name, delay);
      earlier_attempt = true;
    }
    // A stop, a discard or a later start ends it here.
    if (!run.current() || shutdown.ready()) co_return;
    asio::steady_timer sleep(co_await asio::this_coro::executor,
                             std::chrono::seconds(spread_delay(delay, wall_clock_subsec_nanos())));
    co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
    delay = std::min(delay * 2, kMaxDelay);
  }
}

// --- start and stop ------------------------------------------------------------

runtime::task<void> start_task(std::string name, std::string url, std::optional<std::string> api_key, SharedState state,
                               std::shared_ptr<CommandSlot> commands, Run run, StartReply reply) {
  auto [command_tx, command_rx] = make_command_queue<OutgoingCommand>();
  auto signal_rx = co_await arm_with_queue(run, *commands, std::move(command_tx), reply);
  if (!signal_rx) co_return;  // stopped (or started again) before it began
  LOG_DEBUG(api_log, "{}: WebSocket API driver starting, connecting to {}", name, net::redacted_url(url));
  auto [first_tx, first_rx] = runtime::make_signal();
  // The connection and everything on it live on one strand.
  asio::co_spawn(asio::make_strand(runtime::io()),
                 run_connection_loop(std::move(first_tx), name, url, std::move(api_key), Keepalive{}, state,
                                     std::move(run), std::move(command_rx), std::move(*signal_rx)),
                 report_loop_escape);
  auto attempt = runtime::within(first_rx.wait(), kFirstAttemptWait);
  co_await std::move(attempt);
  reply.send(std::nullopt);
}

DriverFuture publish_future(CommandSender sender, std::string message_json, std::optional<std::string> topic) {
  auto parts = split_envelope(message_json);
  if (!parts) co_return;
  OutgoingCommand command = Publish{std::move(parts->event_type), std::move(parts->payload), std::move(topic)};
  co_await sender.send(std::move(command));
}

OutgoingCommand subscription_command(const std::string& topic, bool subscribe) {
  return subscribe ? OutgoingCommand(Subscribe{topic}) : OutgoingCommand(Unsubscribe{topic});
}

DriverFuture change_subscription(SharedState state, std::shared_ptr<CommandSlot> commands, std::string topic,
                                 bool subscribe) {
  OutgoingCommand command = subscription_command(topic, subscribe);
  return queue_subscription_change(std::move(commands), std::move(state), std::move(command), std::move(topic),
                                   subscribe);
}

}  // namespace

void log_delivery_error(const std::string& name, const std::string& error) {
  LOG_ERROR(api_log, "{}: Error scheduling message callback: {}", name, error);
}

runtime::task<void> handle_incoming_message(SharedState state, std::string text, std::string name) {
  boost::system::error_code ec = check_json(text);
  if (!ec) ec = json_text::check_integers(text);
  if (ec) {
    LOG_ERROR(api_log, "{}: Invalid incoming JSON: {}", name, ec.message());
    co_return;
  }
  // Borrowed: the state, which this task holds, keeps the sink.
  const InboundSink* inbound = nullptr;
  std::string source;
  {
    auto guard = co_await state->lock().read();
    inbound = state->value().inbound.get();
    source = state->value().name;
  }
  if (!inbound || !inbound->alive()) co_return;
  // Passed on as received, white space aside: re-writing would change numbers.
  std::string out = json_text::compact(text);
  co_await inbound->deliver(std::move(out), std::move(source), &log_delivery_error, name);
}

// --- the driver ----------------------------------------------------------------

WebSocketApiClient::WebSocketApiClient(std::string name, InboundHandle inbound, std::optional<std::string> api_key,
                                       std::optional<std::string> url, const std::vector<std::string>& topics)
    : name_(std::move(name)),
      api_key_(std::move(api_key)),
      url_(websocket_url(url)),
      state_(std::make_shared<runtime::Locked<ApiClientState>>(
          ApiClientState{TopicSet(topics.begin(), topics.end()), std::move(inbound), name_})),
      commands_(std::make_shared<CommandSlot>()) {}

void WebSocketApiClient::start(StartReply reply) {
  runtime::spawn(start_task(name_, url_, api_key_, state_, commands_, life_->begin(), std::move(reply)));
}

// Never waits, neither for the command slot nor for room: a subscription
// change that holds the slot while the service is unreachable must not keep
// the stop from taking effect. The shutdown signal ends a connected loop on
// its own; it fires before the Close is queued, so that a connected loop
// always ends on the signal (with its line).
void WebSocketApiClient::stop() {
  life_->stop();
  auto guard = commands_->lock().try_write();
  if (guard && commands_->value()) commands_->value().try_send(Close{});
}

std::optional<std::string> WebSocketApiClient::url() { return url_; }

PublishResult WebSocketApiClient::publish(std::string message_json, std::optional<std::string> topic) {
  std::optional<CommandSender> sender;
  {
    // Shared, so that publishes never refuse one another; the start and
    // stop tasks and the subscription changes hold it exclusively.
    auto guard = commands_->lock().try_read();
    if (!guard || !commands_->value()) return PublishRefusal::NotRunning;
    sender = commands_->value();
  }
  return order_.track(publish_future(std::move(*sender), std::move(message_json), std::move(topic)));
}

DriverFuture WebSocketApiClient::subscribe(std::string topic) {
  return order_.track(change_subscription(state_, commands_, std::move(topic), true));
}

DriverFuture WebSocketApiClient::unsubscribe(std::string topic) {
  return order_.track(change_subscription(state_, commands_, std::move(topic), false));
}

PublishNowResult WebSocketApiClient::publish_now(std::string message_json, std::optional<std::string> topic) {
  std::optional<CommandSender> sender;
  {
    auto guard = commands_->lock().try_read();
    if (!guard || !commands_->value()) return PublishRefusal::NotRunning;
    sender = commands_->value();
  }
  if (order_.clear()) {
    auto parts = split_envelope(message_json);
    if (!parts) return DoneNow{};
    if (sender->try_send(Publish{std::move(parts->event_type), std::move(parts->payload), topic})) return DoneNow{};
  }
  return order_.track(publish_future(std::move(*sender), std::move(message_json), std::move(topic)));
}

ChangeNowResult WebSocketApiClient::change_now(std::string topic, bool subscribe) {
  if (order_.clear()) {
    auto commands = commands_->lock().try_write();
    auto state = commands ? state_->lock().try_write() : runtime::AsyncRwLock::WriteGuard();
    if (state) {
      if (!commands_->value()) return DoneNow{};
      if (commands_->value().try_send(subscription_command(topic, subscribe))) {
        remember_change(state_->value().topics, std::move(topic), subscribe);
        return DoneNow{};
      }
    }
  }
  return order_.track(change_subscription(state_, commands_, std::move(topic), subscribe));
}

ChangeNowResult WebSocketApiClient::subscribe_now(std::string topic) { return change_now(std::move(topic), true); }

ChangeNowResult WebSocketApiClient::unsubscribe_now(std::string topic) { return change_now(std::move(topic), false); }

}  // namespace kestrel::websocket_api
