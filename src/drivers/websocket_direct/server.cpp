// The direct WebSocket server: bind, accept, the path check, one reader and
// one writer per connection, what each inbound frame does, the fan-out, and
// the Driver operations.
#include "drivers/websocket_direct/server.hpp"

#include "drivers/engine_link/frames.hpp"
#include "drivers/engine_link/notify.hpp"
#include "drivers/net/accept_backoff.hpp"
#include "drivers/net/listen.hpp"
#include "drivers/net/resolve.hpp"
#include "drivers/websocket_direct/handshake_response.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "runtime/select.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <vector>

namespace kestrel::websocket_direct {

using namespace engine_link;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;
using tcp = net::tcp;
constexpr auto ws_log = log::targets::websocket_direct;

namespace {

constexpr std::chrono::seconds kIdleLimit{30};

// One accepted WebSocket: its stream, its idle deadline and its reader (run),
// with the outbox, its writer, holding it. Everything on it runs on the
// connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // ws_ is declared before idle_ and must stay so: the timer takes its executor from the finished
  // stream, which puts its handlers on the connection's strand.
  Session(tcp::socket s, ServerStateHandle state, std::string name)
      : ws_(std::move(s)), idle_(ws_.get_executor()), state_(std::move(state)), name_(std::move(name)) {}

  // The handshake, then every message until the stream ends, then leaving
  // the table.
  runtime::task<void> run();

 private:
  void arm_idle(std::chrono::seconds limit = kIdleLimit);
  void disarm_idle();
  runtime::task<std::optional<std::string>> accept_websocket();
  runtime::task<void> read_messages();
  runtime::task<void> leave(runtime::OneshotReceiver<WriterEnd> writer_done);

  WsStream ws_;
  asio::steady_timer idle_;
  std::uint64_t armed_ = 0;  // which idle deadline is current
  bool timed_out_ = false;
  // The idle limit is decided after the first message: it applies only when
  // that message made the connection an engine transport.
  bool decided_ = false;
  bool limited_ = false;
  ServerStateHandle state_;
  std::string name_;
  std::string id_;
};

// Destroying an entry destroys its OutboxSender, which releases the outbox: the writer drains what
// was queued, then ends. A later lookup of the same id finds nothing.
runtime::task<void> clear_connections(ServerStateHandle state) {
  auto guard = co_await state->lock().write();
  state->value().connections.clear();
}

// Copies the sink handle and the source name under the read lock and lets go of it before
// notifying, so a slow receiver cannot hold up tasks that need the table.
runtime::task<void> notify_from_server(ServerStateHandle state, json::value event, std::string name) {
  InboundHandle inbound;
  std::string source;
  {
    auto guard = co_await state->lock().read();
    inbound = state->value().inbound;
    source = state->value().name;
  }
  auto notified = notify_inbound(std::move(inbound), std::move(source), std::move(event), std::move(name));
  co_await std::move(notified);
}

// The 404 answer to a request for a path this server does not serve.
runtime::task<void> reject_path(tcp::socket& socket, const std::string& path) {
  std::string response = "HTTP/1.1 404 Not Found\r\n\r\nNot Found: " + path;
  co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool is_end_of_stream(const error_code& ec) { return ec == asio::error::eof || ec == http::error::end_of_stream; }

// --- one connection ------------------------------------------------------------

// A fresh deadline: when it passes, the pending read is cancelled.
void Session::arm_idle(std::chrono::seconds limit) {
  // Cancelling a timer cannot call back a handler that is already queued with success, so each
  // deadline carries its number. If number 3 expires just as a message disarms it, armed_ is 4
  // when the handler runs, and it returns without touching the socket.
  std::uint64_t mine = ++armed_;
  idle_.expires_after(limit);
  idle_.async_wait([self = shared_from_this(), mine](error_code ec) {
    if (ec || self->armed_ != mine) return;
    self->timed_out_ = true;
    error_code ignored;
    beast::get_lowest_layer(self->ws_).cancel(ignored);
  });
}

void Session::disarm_idle() {
  ++armed_;
  idle_.cancel();
}

// Server side of the opening handshake with the path check; the error text
// on failure.
runtime::task<std::optional<std::string>> Session::accept_websocket() {
  // The request is read from the bare TCP socket, below the gathering layer, because the path has
  // to be known before the WebSocket stream answers; async_accept is then given the parsed
  // request.
  tcp::socket& socket = ws_.next_layer().next_layer();
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec.message();
  auto request = parser.release();
  if (websocket::is_upgrade(request)) {
    std::string path = request_path(std::string_view(request.target().data(), request.target().size()));
    if (!path_allowed(path)) {
      LOG_WARNING(ws_log, "{}: Rejected connection to unknown path: {}", name_, path);
      co_await reject_path(socket, path);
      co_return std::string("HTTP error: 404 Not Found");
    }
  }
  // The answer (101, or 400 for a request that is no upgrade) is held back
  // until its Server field is out.
  auto& gathered = ws_.next_layer();
  // hold() must come before async_accept and release_hold() after the edit; otherwise the answer
  // could leave with its Server field still in it.
  gathered.hold();
  auto [aec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  drop_server_fields(gathered.gather_buffer());
  gathered.release_hold();
  if (aec) {
    co_await gathered.async_flush(asio::as_tuple(asio::use_awaitable));
    co_return aec.message();
  }
  co_return std::nullopt;
}

// Takes a connection through its whole life. The table entry is made only after a successful
// handshake, and leave() follows once the read loop breaks; it waits on writer_done, whose sending
// end goes into the outbox.
runtime::task<void> Session::run() {
  auto self = shared_from_this();
  // A peer that never completes its upgrade must not hold a descriptor for
  // ever, as the HTTP server's head timeout does for its peers.
  arm_idle(kHandshakeTimeout);
  auto handshake_error = co_await accept_websocket();
  disarm_idle();
  // Replaces the text of the cancelled read by a timeout message. It also turns down a handshake
  // that finished just as the deadline fired, when the socket has already been cancelled.
  if (timed_out_) handshake_error = make_error_code(beast::error::timeout).message();
  if (handshake_error) {
    LOG_WARNING(ws_log, "{}: WebSocket handshake failed: {}", name_, *handshake_error);
    co_return;
  }
  id_ = new_connection_id();
  auto [done, writer_done] = runtime::make_oneshot<WriterEnd>();
  // The outbox holds ws_ by reference, so it gets self to keep the session, and the stream in it,
  // until the writer has finished.
  auto outbox = std::make_shared<Outbox>(ws_, self, std::move(done));
  {
    auto guard = co_await state_->lock().write();
    state_->value().connections.emplace(id_, Connection{OutboxSender(outbox), {}, std::nullopt});
  }
  LOG_DEBUG(ws_log, "{}: Client connected: {}", name_, id_);
  outbox.reset();
  co_await read_messages();
  co_await leave(std::move(writer_done));
}

runtime::task<void> Session::read_messages() {
  // The callback is stored in the stream, which the session owns; a strong reference in it would
  // make the session keep itself alive.
  std::weak_ptr<Session> weak = weak_from_this();
  ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    auto self = weak.lock();
    if (!self) return;
    self->decided_ = true;                 // a ping or pong first: never limited
    if (self->limited_) self->arm_idle();  // any message restarts the limit
  });
  beast::flat_buffer buffer;
  for (;;) {
    if (limited_) arm_idle();
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The limit covers only the wait for a message: without this, a slow handle_message could use
    // it up and get the connection closed.
    if (limited_) disarm_idle();
    if (ec) {
      if (timed_out_) {
        LOG_WARNING(ws_log, "{}: Engine transport connection {} sent nothing for {}s; closing it", name_, id_,
                    kIdleLimit.count());
      } else if (ec != websocket::error::closed && !is_end_of_stream(ec)) {
        LOG_DEBUG(ws_log, "{}: Connection {} error: {}", name_, id_, ec.message());
      }
      break;
    }
    bool text_frame = ws_.got_text();
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Beast checks the UTF-8 of text messages itself, so only binary ones are checked here; a
    // binary message that is not UTF-8 is skipped. The next read starts after handling, which
    // keeps one connection's frames in order.
    if (text_frame || text::valid_utf8(message)) co_await handle_message(state_, id_, std::move(message), name_);
    // Must follow handle_message, which stores engine_id when the message is an Identify. If the
    // first message is a subscription, engine_id is still empty and limited_ stays false, even
    // when an Identify comes second.
    if (!decided_) {
      decided_ = true;
      auto guard = co_await state_->lock().read();
      auto it = state_->value().connections.find(id_);
      limited_ = it != state_->value().connections.end() && it->second.engine_id.has_value();
    }
  }
  ws_.control_callback();
}

// Out of the table (with the engine-transport-down event for an engine's
// connection), then the writer drains and ends, and the socket closes.
runtime::task<void> Session::leave(runtime::OneshotReceiver<WriterEnd> writer_done) {
  // Takes the entry over under the lock so that the rest can happen without it. It stays empty
  // when clear_connections came first, and then no transport-down event is sent from here.
  std::optional<Connection> removed;
  {
    auto guard = co_await state_->lock().write();
    auto& table = state_->value().connections;
    if (auto it = table.find(id_); it != table.end()) {
      removed.emplace(std::move(it->second));
      table.erase(it);
    }
  }
  if (removed && removed->engine_id) {
    json::value event = engine_transport_status(kEngineTransportDown, *removed->engine_id, id_);
    co_await notify_from_server(state_, std::move(event), name_);
  }
  removed.reset();  // drops the queue sender, so the writer ends once drained
  // A peer that went silent may have stopped reading too, with a flush still waiting on it.
  // Cancelling makes that flush fail, which ends the writer and lets the wait below return.
  if (timed_out_) {
    error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
  }
  std::optional<WriterEnd> writer_end = co_await writer_done.wait();
  if (writer_end && *writer_end)
    LOG_ERROR(ws_log, "{}: Writer task for connection {} panicked: {}", name_, id_, **writer_end);
  LOG_DEBUG(ws_log, "{}: Client disconnected: {}", name_, id_);
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

// --- serving -------------------------------------------------------------------

runtime::task<void> accept_loop(tcp::acceptor listener, runtime::SignalReceiver shutdown, std::string name,
                                ServerStateHandle state, Run run) {
  net::AcceptBackoff backoff(ws_log, name);
  auto on_error = [&backoff](const error_code& ec) -> runtime::task<std::chrono::milliseconds> {
    co_return backoff.failed(ec, net::os_error_text(ec));
  };
  for (;;) {
    auto socket = co_await net::accept_next(listener, shutdown, backoff, on_error);
    if (!socket) break;
    // Taken before the socket is moved into the session. The coroutine then runs on the same
    // executor as the stream, the timer and the writer, so their handlers do not overlap.
    auto strand = socket->get_executor();
    auto session = std::make_shared<Session>(std::move(*socket), state, name);
    // The task holds the session from its spawn, not only once it runs.
    asio::co_spawn(
        strand, [session] { return session->run(); },
        [](std::exception_ptr e) {
          if (e) runtime::report_escaped(e, "connection task");
        });
  }
  LOG_DEBUG(ws_log, "{}: Shutdown signal received", name);
  // The order counts: ended() is called with the table already emptied, and released() only after
  // the listening socket is closed, so it is not signalled while this listener still holds the
  // port.
  co_await clear_connections(state);
  run.ended();
  LOG_DEBUG(ws_log, "{}: WebSocket Direct server stopped", name);
  error_code ignored;
  listener.close(ignored);
  run.released();
}

// Reaches the connections in the table at this moment; one that joins later starts with no topics.
// Engine transports are passed over, in line with Identify, which empties their topics.
void apply_topic(DirectServerState& s, const std::string& topic, bool subscribe) {
  for (auto& [id, conn] : s.connections) {
    if (conn.engine_id) continue;
    if (subscribe)
      conn.topics.insert(topic);
    else
      conn.topics.erase(topic);
  }
}

runtime::task<void> change_topics(ServerStateHandle state, std::string topic, bool subscribe) {
  auto guard = co_await state->lock().write();
  apply_topic(state->value(), topic, subscribe);
}

// Queues frame for the connections topic selects and adds the idle writers
// to idle. Table lock held.
void enqueue_all(DirectServerState& s, const OutMessage& frame, const std::optional<std::string>& topic,
                 std::vector<std::shared_ptr<Outbox>>& idle) {
  // Without a topic every connection is chosen, engine transports included. For topic "a", a
  // connection with {a, b} is chosen and one with {b} is not. A null from enqueue means there is
  // no writer to wake.
  for (auto& [id, conn] : s.connections) {
    if (topic && !conn.topics.contains(*topic)) continue;
    if (auto o = conn.sender.enqueue(frame)) idle.push_back(std::move(o));
  }
}

}  // namespace

// A nullopt reply is sent only once the socket is listening, so a starter that gets it knows that
// clients can connect. The accept loop then runs inside this same task until shutdown.
runtime::task<void> serve(std::string name, std::string host, std::uint16_t port, ServerStateHandle state, Run run,
                          StartReply reply) {
  std::string address = fmt::format("{}:{}", host, port);
  auto serving = co_await net::listen_for(run, address, reply);
  if (!serving) co_return;
  LOG_DEBUG(ws_log, "{}: WebSocket Direct server started on ws://{}", name, address);
  reply.send(std::nullopt);
  co_await accept_loop(std::move(serving->listener), std::move(serving->shutdown), std::move(name), std::move(state),
                       std::move(run));
}

// Sorts one message by kind. Ping, Identify and Subscription frames are dealt with here and
// return; what remains goes to the inbound sink. A lookup by id may find nothing, because stop()
// can empty the table while this task waits for the lock.
runtime::task<void> handle_message(ServerStateHandle state, std::string connection_id, std::string text,
                                   std::string name) {
  error_code jec;
  json::value parsed = parse_frame(text, jec);
  if (jec) {
    LOG_ERROR(ws_log, "{}: Invalid JSON from {}: {}", name, connection_id, jec.message());
    co_return;
  }
  ServerFrame kind = classify_server_frame(parsed, text);

  if (auto* ping = std::get_if<frame::Ping>(&kind)) {
    OutMessage reply = text_frame(pong_reply(*ping));
    auto guard = co_await state->lock().read();
    auto& table = state->value().connections;
    if (auto it = table.find(connection_id); it != table.end()) it->second.sender.push(std::move(reply));
    co_return;
  }
  if (std::holds_alternative<frame::IdentifyWithoutEngine>(kind)) {
    LOG_WARNING(ws_log, "{}: Connection {} identified as no engine", name, connection_id);
    co_return;
  }
  if (auto* identify = std::get_if<frame::Identify>(&kind)) {
    {
      auto guard = co_await state->lock().write();
      auto& table = state->value().connections;
      if (auto it = table.find(connection_id); it != table.end()) {
        it->second.engine_id = identify->engine_id;
        it->second.topics.clear();
      }
    }
    LOG_DEBUG(ws_log, "{}: Connection {} is an engine transport from engine {}", name, connection_id,
              identify->engine_id);
    json::value event = engine_transport_status(kEngineTransportUp, identify->engine_id, connection_id);
    // Must stay outside the block above: notify_from_server takes the read lock, which would wait
    // for ever under this task's own write lock.
    co_await notify_from_server(state, std::move(event), name);
    co_return;
  }
  if (auto* sub = std::get_if<frame::Subscription>(&kind)) {
    if (!sub->topic) co_return;
    auto guard = co_await state->lock().write();
    auto& table = state->value().connections;
    if (auto it = table.find(connection_id); it != table.end()) {
      if (sub->subscribe) {
        it->second.topics.insert(*sub->topic);
        LOG_DEBUG(ws_log, "{}: Connection {} subscribed to: {}", name, connection_id, *sub->topic);
      } else {
        it->second.topics.erase(*sub->topic);
        LOG_DEBUG(ws_log, "{}: Connection {} unsubscribed from: {}", name, connection_id, *sub->topic);
      }
    }
    co_return;
  }

  std::optional<std::string> refusal;
  // Borrowed: the state, which this task holds, keeps the sink.
  const InboundSink* inbound = nullptr;
  std::string source;
  {
    // The engine id, the refusal and the sink come from one locked look at the state. The lock is
    // gone before delivery, so a slow sink does not block changes to the table.
    auto guard = co_await state->lock().read();
    DirectServerState& st = state->value();
    std::optional<std::string> engine_id;
    if (auto it = st.connections.find(connection_id); it != st.connections.end()) engine_id = it->second.engine_id;
    refusal = sender_refusal(engine_id, parsed);
    if (!refusal) {
      inbound = st.inbound.get();
      source = st.name;
    }
  }
  if (refusal) {
    LOG_WARNING(ws_log, "{}: Dropped a frame from connection {} that {}", name, connection_id, *refusal);
    co_return;
  }
  if (!inbound || !inbound->alive()) co_return;
  // Passed on as received, white space aside: re-writing would change numbers.
  auto handed = inbound->deliver(json_text::compact(text), std::move(source), &log_delivery_error,
                                 fmt::format("{}: Error scheduling message callback for {}", name, connection_id));
  co_await std::move(handed);
}

// The frame is built once, before the lock, and each chosen connection gets a shared pointer to
// it, so 1,000 receivers cost one copy of the payload. Arguments come by value because the
// coroutine may outlive its caller's variables.
DriverFuture broadcast_to_state(ServerStateHandle state, std::string message_json, std::optional<std::string> topic) {
  OutMessage frame = text_frame(message_json);
  std::vector<std::shared_ptr<Outbox>> idle;
  {
    auto guard = co_await state->lock().read();
    enqueue_all(state->value(), frame, topic, idle);
  }
  wake_all(std::move(idle));
}

// state_ is built from name_, so name_ must be declared before it in the class: members are
// initialised in declaration order, not in the order written here.
WebSocketDirectServer::WebSocketDirectServer(std::string name, std::string host, std::uint16_t port,
                                             InboundHandle inbound)
    : name_(std::move(name)),
      host_(std::move(host)),
      port_(port),
      state_(std::make_shared<runtime::Locked<DirectServerState>>(DirectServerState{name_, {}, std::move(inbound)})) {}

void WebSocketDirectServer::start(StartReply reply) {
  runtime::spawn(serve(name_, host_, port_, state_, life_->begin(), std::move(reply)));
}

void WebSocketDirectServer::stop() {
  life_->stop();
  // Empties the table without waiting for the accept loop to wake. That loop clears it again,
  // which catches a connection added in between.
  runtime::spawn(clear_connections(state_));
}

PublishResult WebSocketDirectServer::publish(std::string message_json, std::optional<std::string> topic) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  return order_.track(broadcast_to_state(state_, std::move(message_json), std::move(topic)));
}

DriverFuture WebSocketDirectServer::subscribe(std::string topic) {
  return order_.track(change_topics(state_, std::move(topic), true));
}

DriverFuture WebSocketDirectServer::unsubscribe(std::string topic) {
  return order_.track(change_topics(state_, std::move(topic), false));
}

// Tries to queue the frame on the calling thread and falls back to publish(). The short way needs
// order_ to be clear, so that earlier tracked operations are not overtaken, and the read lock to
// be free, so that the caller does not wait for it. message_json stays intact until the fallback
// moves it.
PublishNowResult WebSocketDirectServer::publish_now(std::string message_json, std::optional<std::string> topic) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  if (order_.clear()) {
    std::vector<std::shared_ptr<Outbox>> idle;
    if (auto guard = state_->lock().try_read()) {
      enqueue_all(state_->value(), text_frame(message_json), topic, idle);
      guard.release();
      // The writers run on their strands; nothing here waits for them.
      wake_all(std::move(idle));
      return DoneNow{};
    }
  }
  return as_now_result(publish(std::move(message_json), std::move(topic)));
}

// Works inline on the same two conditions as publish_now, but with the write lock, because topic
// sets change. If a broadcast holds the read lock, the change becomes a tracked task and runs once
// the lock is free.
ChangeNowResult WebSocketDirectServer::change_now(std::string topic, bool subscribe) {
  if (order_.clear()) {
    if (auto guard = state_->lock().try_write()) {
      apply_topic(state_->value(), topic, subscribe);
      return DoneNow{};
    }
  }
  return order_.track(change_topics(state_, std::move(topic), subscribe));
}

ChangeNowResult WebSocketDirectServer::subscribe_now(std::string topic) { return change_now(std::move(topic), true); }

ChangeNowResult WebSocketDirectServer::unsubscribe_now(std::string topic) {
  return change_now(std::move(topic), false);
}

}  // namespace kestrel::websocket_direct
