// The driver record, its Driver operations, the subscription frames and the
// address for local_socket_path.
#include "drivers/local_socket/local_socket.hpp"

#include "log.hpp"
#include "text.hpp"

namespace kestrel::local_socket {

LocalSocketServer::LocalSocketServer(std::string name, std::string engine_id, InboundHandle inbound)
    : name_(std::move(name)),
      engine_id_(std::move(engine_id)),
      state_(std::make_shared<runtime::Locked<ServerState>>(ServerState{name_, {}, std::move(inbound)})),
      life_(Lifecycle::create()) {}

LocalSocketServer::~LocalSocketServer() { life_->discard(); }

namespace {

runtime::task<void> start_task(std::string engine_id, std::string name, SharedState state, Run run, StartReply reply) {
  StartAnswer answer = co_await start_server(std::move(engine_id), std::move(name), std::move(state), std::move(run));
  reply.send(std::move(answer));
}

runtime::task<void> clear_clients(SharedState state) {
  auto guard = co_await state->lock().write();
  state->value().clients.clear();
}

}  // namespace

void LocalSocketServer::start(StartReply reply) {
  runtime::spawn(start_task(engine_id_, name_, state_, life_->begin(), std::move(reply)));
}

void LocalSocketServer::stop() {
  life_->stop();
  runtime::spawn(clear_clients(state_));
}

std::string LocalSocketServer::status() { return life_->status(); }

std::optional<std::string> LocalSocketServer::error_message() { return life_->error_message(); }

PublishResult LocalSocketServer::publish(std::string message_json, std::optional<std::string> topic) {
  if (!life_->running()) return PublishRefusal::NotRunning;
  return broadcast(state_, std::move(message_json), std::move(topic));
}

DriverFuture LocalSocketServer::subscribe(std::string) { return ready_future(); }

DriverFuture LocalSocketServer::unsubscribe(std::string) { return ready_future(); }

DriverFuture broadcast(SharedState state, std::string message_json, std::optional<std::string> topic) {
  auto line = std::make_shared<const std::string>(outbound_line(message_json));
  std::vector<std::string> closed;
  {
    auto guard = co_await state->lock().read();
    ServerState& s = state->value();
    for (auto& [id, client] : s.clients) {
      if (topic && !client.topics.contains(*topic)) continue;
      const auto& box = client.writer.box();
      switch (box->push(line)) {
        case Outbox::Pushed::Queued:
          break;
        case Outbox::Pushed::NeedsFlush:
          s.flusher->add(box);
          break;
        case Outbox::Pushed::Closed:
          LOG_WARNING(log::targets::local_socket_unix, "{}: Client {} channel closed during broadcast", s.name, id);
          closed.push_back(id);
          break;
      }
    }
    s.flusher->flush_soon();
  }
  if (!closed.empty()) {
    auto guard = co_await state->lock().write();
    for (const auto& id : closed) state->value().clients.erase(id);
  }
}

runtime::task<void> apply_subscription_frame(SharedState state, std::string client_id, SubscriptionFrame frame) {
  auto guard = co_await state->lock().write();
  ServerState& s = state->value();
  auto it = s.clients.find(client_id);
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

std::variant<std::string, std::string> address_for_engine(const std::string& engine_id) {
  auto path = socket_path(engine_id);
  if (auto* err = std::get_if<std::string>(&path))
    return std::variant<std::string, std::string>(std::in_place_index<1>, *err);
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                text::lossy_utf8(std::get<std::filesystem::path>(path).native()));
}

}  // namespace kestrel::local_socket
