// WebSocketApiClient: the client of the cloud events service. While started
// it keeps one WebSocket connection, subscribes it to the remembered topics,
// sends the engine's envelopes as publish frames, hands inbound envelopes to
// the engine, pings, and reconnects with a spread, growing delay.
#pragma once

#include "drivers/inbound.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/publish_order.hpp"
#include "drivers/subscription_change.hpp"
#include "drivers/websocket_api/frames.hpp"
#include "runtime/async_lock.hpp"
#include "seeded_hash.hpp"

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

using CommandSender = kestrel::CommandSender<OutgoingCommand>;
using CommandReceiver = kestrel::CommandReceiver<OutgoingCommand>;
using CommandSlot = kestrel::CommandSlot<OutgoingCommand>;

using TopicSet = SeededSet;

struct ApiClientState {
  TopicSet topics;
  InboundHandle inbound;
  std::string name;
};

using SharedState = std::shared_ptr<runtime::Locked<ApiClientState>>;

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
