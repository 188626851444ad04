// WebSocketApiClient: the client of the cloud events service. While started
// it keeps one WebSocket connection, subscribes it to the remembered topics,
// sends the engine's envelopes as publish frames, hands inbound envelopes to
// the engine, pings, and reconnects with a spread, growing delay.
#pragma once

#include "drivers/inbound.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/publish_order.hpp"
#include "drivers/websocket_api/frames.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/condition.hpp"
#include "seeded_hash.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace kestrel::websocket_api {

struct Subscribe {
  std::string topic;
};
struct Unsubscribe {
  std::string topic;
};
struct Publish {
  std::string event_type;
  std::string payload;  // JSON text
  std::optional<std::string> topic;
};
struct Close {};
using OutgoingCommand = std::variant<Subscribe, Unsubscribe, Publish, Close>;

inline constexpr std::size_t kCommandQueueCapacity = 256;

namespace detail {
struct CommandQueueState {
  runtime::Condition cond;
  std::deque<OutgoingCommand> items;
  std::size_t senders = 0;
  std::size_t waiting = 0;  // senders waiting for room
  bool receiver_gone = false;
};
}  // namespace detail

// The sending side of the command queue; copies are counted, and the
// receiver sees the queue end once the last one is gone.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandQueueState> s);
  CommandSender(const CommandSender& o);
  CommandSender(CommandSender&& o) noexcept : s_(std::move(o.s_)) {}
  CommandSender& operator=(CommandSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~CommandSender();

  // Waits for room; false once the receiver is gone (the command is dropped).
  runtime::task<bool> send(OutgoingCommand command);
  // Never waits; false when full or closed.
  bool try_send(OutgoingCommand command);

 private:
  std::shared_ptr<detail::CommandQueueState> s_;
};

// The connection loop's side; it never waits here, it waits on the queue's
// condition together with its other sources.
class CommandReceiver {
 public:
  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueueState> s) : s_(std::move(s)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  std::optional<OutgoingCommand> try_recv();
  // Moves the commands queued now into out, in queue order, until their
  // texts reach byte_budget (at least one is taken). False when none was.
  bool take_batch(std::vector<OutgoingCommand>& out, std::size_t byte_budget);
  // Every sender is gone and nothing is left.
  bool ended();
  // The queue's state; the connection loop waits on its condition.
  const std::shared_ptr<detail::CommandQueueState>& shared() const { return s_; }

 private:
  std::shared_ptr<detail::CommandQueueState> s_;
};

std::pair<CommandSender, CommandReceiver> make_command_queue();

using TopicSet = SeededSet;

struct ApiClientState {
  TopicSet topics;
  InboundHandle inbound;
  std::string name;
};

using SharedState = std::shared_ptr<runtime::Locked<ApiClientState>>;
using CommandSlot = runtime::Locked<std::optional<CommandSender>>;

class WebSocketApiClient final : public LifecycleDriver {
 public:
  WebSocketApiClient(std::string name, InboundHandle inbound, std::optional<std::string> api_key,
                     std::optional<std::string> url, const std::vector<std::string>& topics);

  void start(StartReply reply) override;
  void stop() override;
  std::optional<std::string> url() override;
  PublishResult publish(std::string message_json, std::optional<std::string> topic) override;
  DriverFuture subscribe(std::string topic) override;
  DriverFuture unsubscribe(std::string topic) override;
  PublishNowResult publish_now(std::string message_json, std::optional<std::string> topic) override;
  ChangeNowResult subscribe_now(std::string topic) override;
  ChangeNowResult unsubscribe_now(std::string topic) override;

 private:
  ChangeNowResult change_now(std::string topic, bool subscribe);

  std::string name_;
  PublishOrder order_;
  std::optional<std::string> api_key_;  // a secret: only ever sent as the bearer credential
  std::string url_;
  SharedState state_;
  std::shared_ptr<CommandSlot> commands_;
};

// The inbound step: parse, then hand the compact text to the inbound sink.
runtime::task<void> handle_incoming_message(SharedState state, std::string text, std::string name);

}  // namespace kestrel::websocket_api
