// WebSocketDirectServer: peers (another engine's engine transport, or any
// WebSocket client) connect to this engine directly.
#pragma once

#include "drivers/inbound.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/publish_order.hpp"
#include "drivers/websocket_direct/outbox.hpp"
#include "seeded_hash.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace kestrel::websocket_direct {

struct Connection {
  OutboxSender sender;
  std::unordered_set<std::string> topics;
  std::optional<std::string> engine_id;  // set: an engine-transport connection
};

struct DirectServerState {
  std::string name;
  SeededMap<Connection> connections;
  InboundHandle inbound;
};

using ServerStateHandle = std::shared_ptr<runtime::Locked<DirectServerState>>;

class WebSocketDirectServer final : public LifecycleDriver {
 public:
  WebSocketDirectServer(std::string name, std::string host, std::uint16_t port, InboundHandle inbound);

  void start(StartReply reply) override;
  void stop() override;
  PublishResult publish(std::string message_json, std::optional<std::string> topic) override;
  DriverFuture subscribe(std::string topic) override;
  DriverFuture unsubscribe(std::string topic) override;
  PublishNowResult publish_now(std::string message_json, std::optional<std::string> topic) override;
  ChangeNowResult subscribe_now(std::string topic) override;
  ChangeNowResult unsubscribe_now(std::string topic) override;

 private:
  ChangeNowResult change_now(std::string topic, bool subscribe);

  std::string name_;
  std::string host_;
  std::uint16_t port_;
  PublishOrder order_;
  ServerStateHandle state_;
};

// How long a connection may take to complete its opening handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// The start task's body: bind, answer the reply, then serve until shutdown.
runtime::task<void> serve(std::string name, std::string host, std::uint16_t port, ServerStateHandle state, Run run,
                          StartReply reply);

// Handles one inbound text of a connection.
runtime::task<void> handle_message(ServerStateHandle state, std::string connection_id, std::string text,
                                   std::string name);

// Queues message_json for every connection the topic selects.
DriverFuture broadcast_to_state(ServerStateHandle state, std::string message_json, std::optional<std::string> topic);

}  // namespace kestrel::websocket_direct
