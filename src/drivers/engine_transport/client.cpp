// The engine transport: start task, connection loop, inbound handling and the
// Driver operations.
#include "drivers/engine_transport/client.hpp"

#include "drivers/engine_link/frames.hpp"
#include "drivers/engine_link/notify.hpp"
#include "drivers/net/close_watch.hpp"
#include "drivers/net/resolve.hpp"
#include "drivers/net/url_redact.hpp"
#include "json_text.hpp"
#include "log.hpp"
#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <random>

namespace kestrel::engine_transport {

using namespace engine_link;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;
using tcp = net::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto ws_log = log::targets::websocket_direct;

namespace {

constexpr std::chrono::seconds kFirstAttemptWait{15};
constexpr std::chrono::seconds kKeepalive{10};
constexpr std::chrono::seconds kSilenceLimit{30};
constexpr std::chrono::seconds kStable{5};
constexpr std::chrono::seconds kCloseGrace{2};
constexpr std::size_t kInboundBacklog = 64;

using FirstAttempt = runtime::OneshotSender<std::optional<std::string>>;

struct Inbound {
  enum class Kind { Text, End, Error } kind;
  std::string data;  // the text, or the error's text
};

// One live connection: its stream, what was last seen on it, and the tasks
// that run on it, its reader and its close watch. Shared by the loop (which
// writes) and the reader.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::atomic<Clock::rep> last_inbound{Clock::now().time_since_epoch().count()};
  std::atomic<bool> got_close{false};  // the peer sent a close frame
  std::atomic<bool> cut_off{false};    // closed here, the closing handshake unfinished
  std::atomic<bool> closing{false};    // this side is ending the link: close() owns the grace
  void note_inbound() { last_inbound.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_inbound.load())); }

  runtime::task<bool> send_text(const std::string& text);
  // Sends a close frame and flushes.
  runtime::task<void> close();
  // The one reader: feeds inbound messages to the loop.
  runtime::task<void> read(runtime::QueueSender<Inbound> out);
  runtime::task<void> watch_closing(std::shared_ptr<net::CloseWatch> watch, std::string name);
  void drop() {
    error_code ignored;
    ws.next_layer().close(ignored);
  }
};
using LinkHandle = std::shared_ptr<Link>;

// --- connecting --------------------------------------------------------------

using Opened = std::variant<LinkHandle, std::string>;

runtime::task<Opened> open_link(std::string url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Opened(std::in_place_index<1>, parsed.error().message());
  boost::urls::url_view u = *parsed;
  std::string host = u.host_address();
  std::uint16_t port = u.has_port() ? u.port_number() : 80;
  net::Endpoints found = co_await net::resolve_host(host, port);
  if (auto* err = std::get_if<std::string>(&found)) co_return Opened(std::in_place_index<1>, *err);
  auto& endpoints = std::get<0>(found);
  if (endpoints.empty()) co_return Opened(std::in_place_index<1>, "could not resolve to any address");

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Opened(std::in_place_index<1>, net::os_error_text(cec));
  auto link = std::make_shared<Link>(std::move(socket));
  link->ws.auto_fragment(false);
  websocket::response_type response;
  std::string host_header(u.encoded_host_and_port());
  std::string target(u.encoded_resource());
  if (target.empty()) target = "/";
  auto [hec] = co_await link->ws.async_handshake(response, host_header, target, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    if (hec == websocket::error::upgrade_declined)
      co_return Opened(std::in_place_index<1>,
                       fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason())));
    co_return Opened(std::in_place_index<1>, net::os_error_text(hec));
  }
  co_return Opened(std::in_place_index<0>, std::move(link));
}

runtime::task<bool> Link::send_text(const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

runtime::task<void> Link::close() {
  auto self = shared_from_this();
  // After the grace the socket is closed whatever the peer did, which also
  // ends a reader still waiting for the peer's close frame.
  closing.store(true);
  auto ex = co_await asio::this_coro::executor;
  auto grace = std::make_shared<asio::steady_timer>(ex, kCloseGrace);
  grace->async_wait([self, grace](error_code) { self->drop(); });
  co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

// Once a close has begun (a close frame or a bad frame from the peer), Beast
// waits for the peer to end the stream, holding up the reader and every
// write. A peer that keeps it open is cut off when the grace is over.
runtime::task<void> Link::watch_closing(std::shared_ptr<net::CloseWatch> watch, std::string name) {
  auto self = shared_from_this();
  // A close begun here (close()) keeps to its own grace.
  std::function<bool()> closing_begun = [this] { return !closing.load() && !ws.is_open(); };
  auto overdue = net::close_overdue(std::move(watch), std::move(closing_begun), kCloseGrace);
  if (!co_await std::move(overdue)) co_return;
  // A close the peer began ends the link quietly; one begun here answers a
  // frame that broke the protocol.
  if (!got_close.load()) LOG_ERROR(ws_log, "{}: WebSocket error: the peer sent a malformed frame", name);
  cut_off.store(true);
  drop();
}

runtime::task<void> Link::read(runtime::QueueSender<Inbound> out) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    note_inbound();
    if (ec) {
      Inbound last{Inbound::Kind::End, {}};
      if (!cut_off.load() && ec != websocket::error::closed && ec != asio::error::eof &&
          ec != beast::http::error::end_of_stream && ec != asio::error::operation_aborted)
        last = Inbound{Inbound::Kind::Error, net::os_error_text(ec)};
      co_await out.send(std::move(last));
      co_return;
    }
    bool text_frame = ws.got_text();
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (!text_frame && !text::valid_utf8(message)) continue;
    Inbound in{Inbound::Kind::Text, std::move(message)};
    if (!co_await out.send(std::move(in))) co_return;
  }
}

// --- the four-event wait -------------------------------------------------------

struct Tick {};
struct ShutdownFired {};
struct CommandTaken {};
struct InboundTaken {};
using Event = std::variant<Tick, ShutdownFired, CommandTaken, InboundTaken>;
// Boxed, so the select below does not flatten it into its own variant.
struct Boxed {
  Event event;
};

// What the queue waits took. Every wait of a select runs to its end, so a
// wait that lost the race may still have taken an item: it is kept here and
// handled next, never lost. The command kept here outlives its connection.
struct Taken {
  std::optional<std::optional<ClientCommand>> command;  // inner none: the queue closed
  std::optional<std::optional<Inbound>> inbound;
  unsigned commands_in_a_row = 0;  // taken without the select
};

// Commands already queued are taken without the select, this many in a row at
// most, so that the other sources keep their turn under a steady stream.
constexpr unsigned kCommandsInARow = 32;

// Keepalive ticks: the first at once; a late tick delays the next one.
struct Ticker {
  explicit Ticker(const asio::any_io_executor& ex) : timer(ex), next(Clock::now()) {}
  asio::steady_timer timer;
  Clock::time_point next;
  void taken() { next = Clock::now() + kKeepalive; }
};

runtime::task<Boxed> wait_tick(Ticker& t) {
  t.timer.expires_at(t.next);
  co_await t.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Boxed{Tick{}};
}
runtime::task<Boxed> wait_shutdown(runtime::SignalReceiver& rx) {
  co_await rx.wait();
  co_return Boxed{ShutdownFired{}};
}
runtime::task<Boxed> wait_command(CommandReceiver& rx, Taken& taken) {
  auto c = co_await rx.recv();
  taken.command.emplace(std::move(c));
  co_return Boxed{CommandTaken{}};
}
runtime::task<Boxed> wait_inbound(runtime::QueueReceiver<Inbound>& rx, Taken& taken) {
  auto m = co_await rx.recv();
  taken.inbound.emplace(std::move(m));
  co_return Boxed{InboundTaken{}};
}

std::uint32_t random_number() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Examines the four sources in their circular order from a random position;
// an item already taken counts as ready.
runtime::task<Event> next_event(Ticker& ticker, runtime::SignalReceiver& shutdown, CommandReceiver& commands,
                                runtime::QueueReceiver<Inbound>& inbound, Taken& taken) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (taken.command && taken.inbound) co_return random_number() % 2 ? Event(CommandTaken{}) : Event(InboundTaken{});
  if (taken.command) co_return CommandTaken{};
  if (taken.inbound) co_return InboundTaken{};
  if (taken.commands_in_a_row < kCommandsInARow) {
    if (auto ready = commands.try_recv()) {
      ++taken.commands_in_a_row;
      taken.command.emplace(std::move(ready));
      co_return CommandTaken{};
    }
  }
  taken.commands_in_a_row = 0;
  auto a = wait_tick(ticker);
  auto b = wait_shutdown(shutdown);
  auto c = wait_command(commands, taken);
  auto d = wait_inbound(inbound, taken);
  std::variant<Boxed, Boxed, Boxed, Boxed> r;
  switch (random_number() % 4) {
    case 0:
      r = co_await (std::move(a) || std::move(b) || std::move(c) || std::move(d));
      break;
    case 1:
      r = co_await (std::move(b) || std::move(c) || std::move(d) || std::move(a));
      break;
    case 2:
      r = co_await (std::move(c) || std::move(d) || std::move(a) || std::move(b));
      break;
    default:
      r = co_await (std::move(d) || std::move(a) || std::move(b) || std::move(c));
      break;
  }
  co_return std::visit([](Boxed& b) { return std::move(b.event); }, r);
}

// --- status and inbound ----------------------------------------------------------

runtime::task<void> notify_engine_transport_status(ClientStateHandle state, std::string_view event_type,
                                                   std::string name) {
  InboundHandle inbound;
  std::string source;
  std::string engine_id;
  {
    auto guard = co_await state->lock().read();
    inbound = state->value().inbound;
    source = state->value().name;
    engine_id = state->value().transport.engine_id;
  }
  auto notified = notify_inbound(std::move(inbound), std::move(source),
                                 engine_transport_status(event_type, engine_id, std::nullopt), std::move(name));
  co_await std::move(notified);
}

// --- the connection loop -----------------------------------------------------------

// After a write failed: the link is dropped, and what the reader had already
// passed on still reaches the host.
runtime::task<void> deliver_remaining(LinkHandle link, const std::string& name, ClientStateHandle state,
                                      runtime::QueueReceiver<Inbound>& in, Taken& taken) {
  link->drop();
  std::optional<std::optional<Inbound>> next = std::move(taken.inbound);
  taken.inbound.reset();
  for (;;) {
    if (!next) {
      auto m = co_await in.recv();
      next.emplace(std::move(m));
    }
    if (!*next || (*next)->kind != Inbound::Kind::Text) co_return;
    std::string text = std::move((*next)->data);
    next.reset();
    if (is_pong(text)) continue;
    auto handled = client_handle_incoming(name, std::move(text), state);
    co_await std::move(handled);
  }
}

// What ended the wait on a live connection.
enum class Outcome { Lost, Ended };

runtime::task<Outcome> serve_link(LinkHandle link, const std::string& name, ClientStateHandle state,
                                  CommandReceiver& commands, runtime::SignalReceiver& shutdown, Run& run,
                                  Taken& taken) {
  auto ex = co_await asio::this_coro::executor;
  auto [in_tx, in_rx] = runtime::make_queue<Inbound>(kInboundBacklog);
  link->ws.control_callback([l = link.get()](websocket::frame_type kind, beast::string_view) {
    l->note_inbound();
    if (kind == websocket::frame_type::close) l->got_close.store(true);
  });
  link->note_inbound();
  // Each task holds the link from its spawn, not only once it runs.
  asio::co_spawn(
      ex, [link, in_tx = std::move(in_tx)]() mutable { return link->read(std::move(in_tx)); }, asio::detached);
  auto watch = std::make_shared<net::CloseWatch>(ex);
  asio::co_spawn(
      ex, [link, watch, name] { return link->watch_closing(watch, name); }, asio::detached);
  Ticker ticker(ex);

  struct Finish {
    runtime::QueueReceiver<Inbound>& in;
    LinkHandle link;
    Taken& taken;
    std::shared_ptr<net::CloseWatch> watch;
    ~Finish() {
      watch->stop();
      in.close();
      link->ws.control_callback();
      taken.inbound.reset();  // inbound belongs to this connection
    }
  } finish{in_rx, link, taken, watch};

  for (;;) {
    Event event = co_await next_event(ticker, shutdown, commands, in_rx, taken);
    if (std::holds_alternative<Tick>(event)) {
      ticker.taken();
      if (Clock::now() - link->last() >= kSilenceLimit) {
        LOG_WARNING(ws_log, "{}: Nothing received for {}s; reconnecting", name, kSilenceLimit.count());
        co_return Outcome::Lost;
      }
      std::string ping(kPingFrame);
      if (!co_await link->send_text(ping)) {
        co_await deliver_remaining(link, name, state, in_rx, taken);
        co_return Outcome::Lost;
      }
    } else if (std::holds_alternative<ShutdownFired>(event)) {
      LOG_DEBUG(ws_log, "{}: Shutdown signal received", name);
      co_await link->close();
      run.ended();
      co_return Outcome::Ended;
    } else if (std::holds_alternative<CommandTaken>(event)) {
      std::optional<ClientCommand> command = std::move(*taken.command);
      taken.command.reset();
      if (!command || command->kind == ClientCommand::Kind::Close) {
        co_await link->close();
        run.ended();
        co_return Outcome::Ended;
      }
      ClientCommand& cmd = *command;
      std::string frame = cmd.kind == ClientCommand::Kind::Publish
                              ? std::move(cmd.text)
                              : subscription_frame(cmd.kind == ClientCommand::Kind::Subscribe, cmd.text);
      if (!co_await link->send_text(frame)) {
        co_await deliver_remaining(link, name, state, in_rx, taken);
        co_return Outcome::Lost;
      }
    } else {
      std::optional<Inbound> inbound = std::move(*taken.inbound);
      taken.inbound.reset();
      if (!inbound || inbound->kind == Inbound::Kind::End) co_return Outcome::Lost;
      if (inbound->kind == Inbound::Kind::Error) {
        LOG_ERROR(ws_log, "{}: WebSocket error: {}", name, inbound->data);
        co_return Outcome::Lost;
      }
      if (is_pong(inbound->data)) continue;
      co_await client_handle_incoming(name, std::move(inbound->data), state);
    }
  }
}

runtime::task<void> run_client_loop(FirstAttempt first, std::string name, std::string url, std::string identify,
                                    ClientStateHandle state, CommandReceiver commands, Run run,
                                    runtime::SignalReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::seconds delay = kFirstDelay;
  Taken taken;
  for (;;) {
    bool stable = false;
    Opened attempt = co_await open_link(url);
    // A stop, a discard or a later start ends this loop here.
    if (!run.current()) {
      if (auto* link = std::get_if<LinkHandle>(&attempt)) (*link)->drop();
      co_return;
    }
    if (auto* err = std::get_if<std::string>(&attempt)) {
      std::string text = fmt::format("WebSocket connection failed: {}", *err);
      LOG_ERROR(ws_log, "{}: {}", name, text);
      std::optional<std::string> cell_text = std::move(text);
      co_await run.set_error(std::move(cell_text));
      // Answered once the error is kept, so a start that fails never leaves
      // the status reading "RUNNING" behind it.
      if (first) first.send(*err);
    } else {
      LinkHandle link = std::get<LinkHandle>(attempt);
      LOG_DEBUG(ws_log, "{}: WebSocket connection established", name);
      std::optional<std::string> cleared;
      co_await run.set_error(std::move(cleared));
      auto connected_at = Clock::now();
      bool identified = co_await link->send_text(identify);
      if (identified) co_await notify_engine_transport_status(state, kEngineTransportUp, name);
      if (first) {
        std::optional<std::string> answer;
        if (!identified) answer = "the connection closed before this engine identified itself";
        first.send(std::move(answer));
      }
      {
        auto guard = co_await state->lock().read();
        for (const auto& topic : state->value().topics) {
          std::string frame = subscription_frame(true, topic);
          co_await link->send_text(frame);
        }
      }
      Outcome outcome = Outcome::Lost;
      if (identified) outcome = co_await serve_link(link, name, state, commands, shutdown, run, taken);
      if (outcome == Outcome::Ended) co_return;
      if (identified) co_await notify_engine_transport_status(state, kEngineTransportDown, name);
      stable = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connected_at) >= kStable;
      link->drop();
    }
    if (!run.current()) co_return;
    if (stable) delay = kFirstDelay;
    LOG_WARNING(ws_log, "{}: Reconnecting in {}s...", name, delay.count());
    asio::steady_timer sleep(ex, delay);
    co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!stable) delay = next_delay(delay);
  }
}

runtime::task<void> start_task(std::string name, std::string url, std::string identify, ClientStateHandle state,
                               std::shared_ptr<CommandSlot> command_slot, Run run, StartReply reply) {
  auto [command_tx, command_rx] = make_command_queue<ClientCommand>();
  auto signal_rx = co_await arm_with_queue(run, *command_slot, std::move(command_tx), reply);
  if (!signal_rx) co_return;  // stopped (or started again) before it began
  LOG_DEBUG(ws_log, "{}: WebSocket Direct client connecting to {}", name, net::redacted_url(url));
  auto [first_tx, first_rx] = runtime::make_oneshot<std::optional<std::string>>();
  asio::co_spawn(asio::make_strand(runtime::io()),
                 run_client_loop(std::move(first_tx), name, url, std::move(identify), std::move(state),
                                 std::move(command_rx), std::move(run), std::move(*signal_rx)),
                 [](std::exception_ptr e) {
                   if (e) runtime::report_escaped(e, "engine transport loop");
                 });
  auto answer = runtime::within(first_rx.wait(), kFirstAttemptWait);
  std::optional<std::optional<std::optional<std::string>>> outcome = co_await std::move(answer);
  if (!outcome) {
    reply.send(fmt::format("timed out connecting to {}", net::redacted_url(url)));
    co_return;
  }
  std::optional<std::optional<std::string>>& got = *outcome;
  if (got && *got) {
    reply.send(fmt::format("could not connect to {}: {}", net::redacted_url(url), **got));
    co_return;
  }
  reply.send(std::nullopt);
}

runtime::task<void> publish_command(CommandSender sender, std::string message_json) {
  ClientCommand publish{ClientCommand::Kind::Publish, std::move(message_json)};
  co_await sender.send(std::move(publish));
}

runtime::task<void> change_subscription(ClientStateHandle state, std::shared_ptr<CommandSlot> command_slot,
                                        std::string topic, bool subscribe) {
  auto kind = subscribe ? ClientCommand::Kind::Subscribe : ClientCommand::Kind::Unsubscribe;
  ClientCommand command{kind, topic};
  return queue_subscription_change(std::move(command_slot), std::move(state), std::move(command), std::move(topic),
                                   subscribe);
}

}  // namespace

runtime::task<void> client_handle_incoming(std::string name, std::string text, ClientStateHandle state) {
  error_code jec;
  json::value parsed = parse_frame(text, jec);
  if (jec) {
    LOG_ERROR(ws_log, "{}: Invalid incoming JSON: {}", name, jec.message());
    co_return;
  }
  // Borrowed: the state, which this task holds, keeps the sink.
  const InboundSink* inbound = nullptr;
  std::string source;
  std::optional<std::string> engine_id;
  {
    auto guard = co_await state->lock().read();
    inbound = state->value().inbound.get();
    source = state->value().name;
    engine_id = state->value().transport.engine_id;
  }
  if (auto reason = sender_refusal(engine_id, parsed)) {
    LOG_WARNING(ws_log, "{}: Dropped a frame that {}", name, *reason);
    co_return;
  }
  if (!inbound || !inbound->alive()) co_return;
  // Passed on as received, white space aside: re-writing would change numbers.
  auto handed = inbound->deliver(json_text::compact(text), std::move(source), &log_delivery_error,
                                 name + ": Error scheduling message callback");
  co_await std::move(handed);
}

WebSocketDirectClient::WebSocketDirectClient(std::string name, std::string host, std::uint16_t port,
                                             InboundHandle inbound, EngineTransport transport)
    : name_(std::move(name)),
      host_(std::move(host)),
      port_(port),
      transport_(std::move(transport)),
      state_(std::make_shared<runtime::Locked<DirectClientState>>(
          DirectClientState{name_, transport_, {}, std::move(inbound)})),
      commands_(std::make_shared<CommandSlot>()) {}

void WebSocketDirectClient::start(StartReply reply) {
  std::string url = client_url(host_, port_);
  runtime::spawn(start_task(name_, std::move(url), transport_.identify_frame, state_, commands_,
                            life_->begin(/*running_now=*/true), std::move(reply)));
}

// Never waits, neither for the command slot nor for room in the queue: the
// shutdown signal ends a connected loop on its own, and a loop that connects
// or sleeps ends when it next finds its run no longer current. The close
// command goes along when it fits at once.
void WebSocketDirectClient::stop() {
  life_->stop();
  auto guard = commands_->lock().try_write();
  if (guard && commands_->value()) commands_->value().try_send(ClientCommand{ClientCommand::Kind::Close, {}});
}

PublishResult WebSocketDirectClient::publish(std::string message_json, std::optional<std::string>) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  CommandSender sender;
  {
    auto guard = commands_->lock().try_write();
    if (!guard || !commands_->value()) return PublishRefusal::NotRunning;
    sender = commands_->value();
  }
  return order_.track(publish_command(std::move(sender), std::move(message_json)));
}

PublishNowResult WebSocketDirectClient::publish_now(std::string message_json, std::optional<std::string> topic) {
  if (order_.clear() && life_->running()) {
    auto guard = commands_->lock().try_write();
    if (guard && commands_->value() &&
        commands_->value().try_send(ClientCommand{ClientCommand::Kind::Publish, message_json}))
      return DoneNow{};
  }
  return as_now_result(publish(std::move(message_json), std::move(topic)));
}

DriverFuture WebSocketDirectClient::subscribe(std::string topic) {
  return order_.track(change_subscription(state_, commands_, std::move(topic), true));
}

DriverFuture WebSocketDirectClient::unsubscribe(std::string topic) {
  return order_.track(change_subscription(state_, commands_, std::move(topic), false));
}

}  // namespace kestrel::engine_transport
