// The driver record, its Driver operations, the subscription frames and the
// address for local_socket_path.
#include "drivers/local_socket/local_socket.hpp"

#include "log.hpp"
#include "text.hpp"

namespace kestrel::local_socket {

// The name parameter is moved into name_ first, so the state copies name_; this relies on name_
// being declared before state_. The state is shared because the tasks hold it independently of
// this object.
LocalSocketServer::LocalSocketServer(std::string name, std::string engine_id, InboundHandle inbound)
    : name_(std::move(name)),
      engine_id_(std::move(engine_id)),
      state_(std::make_shared<runtime::Locked<ServerState>>(ServerState{name_, {}, std::move(inbound)})) {}

namespace {

// Takes everything by value, since the coroutine can outlive the call that spawned it. The reply
// goes out once start_server has an answer, while serving carries on in a task of its own.
runtime::task<void> start_task(std::string engine_id, std::string name, SharedState state, Run run, StartReply reply) {
  StartAnswer answer = co_await start_server(std::move(engine_id), std::move(name), std::move(state), std::move(run));
  reply.send(std::move(answer));
}

runtime::task<void> clear_clients(SharedState state) {
  auto guard = co_await state->lock().write();
  state->value().clients.clear();
}

}  // namespace

// begin() runs on the calling thread as an argument, before the task is spawned, so a stop() that
// follows start() comes after the run has begun.
void LocalSocketServer::start(StartReply reply) {
  runtime::spawn(start_task(engine_id_, name_, state_, life_->begin(), std::move(reply)));
}

// Clearing the table destroys each client's OutboxSender, which closes its outbox; the writer then
// sends what is still queued and ends.
void LocalSocketServer::stop() {
  life_->stop();
  runtime::spawn(clear_clients(state_));
}

PublishResult LocalSocketServer::publish(std::string message_json, std::optional<std::string> topic) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  return order_.track(broadcast(state_, std::move(message_json), std::move(topic)));
}

// Tries the fan-out on this thread when order_ is clear, and otherwise queues a broadcast like
// publish(). broadcast_now takes the message by reference, so it is still intact for the fallback;
// an empty result means nothing was queued, so no client gets the line twice.
PublishNowResult LocalSocketServer::publish_now(std::string message_json, std::optional<std::string> topic) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  if (order_.clear()) {
    if (auto done = broadcast_now(state_, message_json, topic)) {
      // The line is already queued; the future only removes closed clients, and it is tracked like
      // any other publish.
      if (auto* rest = std::get_if<DriverFuture>(&*done)) return order_.track(std::move(*rest));
      return DoneNow{};
    }
  }
  return order_.track(broadcast(state_, std::move(message_json), std::move(topic)));
}

// Topics belong to the clients, who change them with subscription frames, so the driver itself has
// nothing to do here.
DriverFuture LocalSocketServer::subscribe(std::string) { return ready_future(); }

DriverFuture LocalSocketServer::unsubscribe(std::string) { return ready_future(); }

namespace {

// Clients a fan-out writes to on the calling thread; past this the flusher
// spreads the sends over the runtime.
constexpr std::size_t kWrittenHere = 4;

// Queues line for the clients topic selects; the closed ones are added to
// closed. The outboxes that need a flush are written here when there are at
// most write_here of them, else handed to the flusher. Table lock held.
void fan_out(ServerState& s, const Outbox::Line& line, const std::optional<std::string>& topic,
             std::vector<std::string>& closed, std::size_t write_here) {
  // Points at the senders' own pointers inside the table, which stay put while the caller holds
  // the lock.
  std::vector<const std::shared_ptr<Outbox>*> dirty;
  for (auto& [id, client] : s.clients) {
    // Without a topic the line goes to every client; with one, only to those holding exactly that
    // string.
    if (topic && !client.topics.contains(*topic)) continue;
    const auto& box = client.writer.box();
    switch (box->push(line)) {
      case Outbox::Pushed::Queued:
        break;
      case Outbox::Pushed::NeedsFlush:
        dirty.push_back(&box);
        break;
      case Outbox::Pushed::Closed:
        LOG_WARNING(log::targets::local_socket_unix, "{}: Client {} channel closed during broadcast", s.name, id);
        closed.push_back(id);
        break;
    }
  }
  // All or nothing: with a limit of 4, four dirty outboxes are written here, while five all go to
  // the flusher.
  bool here = dirty.size() <= write_here;
  // A true flush() means more lines arrived during the send, so that outbox still needs a pass.
  for (const auto* box : dirty)
    if (!here || (*box)->flush()) s.flusher->add(*box);
  s.flusher->flush_soon();
}

// Needs the write lock, so callers must have let go of their read lock first. An id that has left
// the table meanwhile is simply not found.
DriverFuture drop_clients(SharedState state, std::vector<std::string> closed) {
  auto guard = co_await state->lock().write();
  for (const auto& id : closed) state->value().clients.erase(id);
}

Outbox::Line make_line(std::string_view message_json) {
  return std::make_shared<const std::string>(outbound_line(message_json));
}

}  // namespace

// A limit of 0 leaves all socket writes to the flusher.
DriverFuture broadcast(SharedState state, std::string message_json, std::optional<std::string> topic) {
  auto line = make_line(message_json);
  std::vector<std::string> closed;
  {
    auto guard = co_await state->lock().read();
    fan_out(state->value(), line, topic, closed, 0);
  }
  // Outside the block above, because waiting for the write lock while still holding the read lock
  // would never end.
  if (!closed.empty()) co_await drop_clients(std::move(state), std::move(closed));
}

std::optional<ChangeNowResult> broadcast_now(const SharedState& state, const std::string& message_json,
                                             const std::optional<std::string>& topic) {
  std::vector<std::string> closed;
  {
    // Never waits: a busy table returns before the line is even built.
    auto guard = state->lock().try_read();
    if (!guard) return std::nullopt;
    fan_out(state->value(), make_line(message_json), topic, closed, kWrittenHere);
  }
  if (closed.empty()) return ChangeNowResult(DoneNow{});
  return ChangeNowResult(drop_clients(state, std::move(closed)));
}

runtime::task<void> apply_subscription_frame(SharedState state, std::string client_id, SubscriptionFrame frame) {
  auto guard = co_await state->lock().write();
  ServerState& s = state->value();
  auto it = s.clients.find(client_id);
  // The client may have been removed while this task waited for the lock; the frame is then
  // dropped.
  if (it == s.clients.end()) co_return;
  if (auto* sub = std::get_if<Subscribe>(&frame)) {
    LOG_DEBUG(log::targets::local_socket, "{}: Client {} subscribed to: {}", s.name, client_id, sub->topic);
    it->second.topics.insert(sub->topic);
  } else {
    auto& unsub = std::get<Unsubscribe>(frame);
    LOG_DEBUG(log::targets::local_socket, "{}: Client {} unsubscribed from: {}", s.name, client_id, unsub.topic);
    it->second.topics.erase(unsub.topic);
  }
}

// Both alternatives are strings, so only the index tells them apart: 0 is the address, 1 the error
// text.
std::variant<std::string, std::string> address_for_engine(const std::string& engine_id) {
  auto path = socket_path(engine_id);
  if (auto* err = std::get_if<std::string>(&path))
    return std::variant<std::string, std::string>(std::in_place_index<1>, *err);
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                text::lossy_utf8(std::get<std::filesystem::path>(path).native()));
}

}  // namespace kestrel::local_socket
