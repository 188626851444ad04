// WebSocketDirectClient, the engine transport: links this engine to another
// engine's direct WebSocket server, identifies itself on every connection,
// keeps the link alive and reconnects with a growing delay.
#pragma once

#include "drivers/inbound.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/publish_order.hpp"
#include "drivers/subscription_change.hpp"
#include "seeded_hash.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::engine_transport {

struct EngineTransport {
  std::string engine_id;       // the peer: the one sender its envelopes may name
  std::string identify_frame;  // sent unchanged first on every connection
};

struct ClientCommand {
  enum class Kind { Subscribe, Unsubscribe, Publish, Close } kind;
  std::string text;  // the topic, or the message
};

using CommandSender = kestrel::CommandSender<ClientCommand>;
using CommandReceiver = kestrel::CommandReceiver<ClientCommand>;
using CommandSlot = kestrel::CommandSlot<ClientCommand>;

struct DirectClientState {
  std::string name;
  EngineTransport transport;
  SeededSet topics;  // sent again on every connection
  InboundHandle inbound;
};

using ClientStateHandle = std::shared_ptr<runtime::Locked<DirectClientState>>;

class WebSocketDirectClient final : public LifecycleDriver {
 public:
  WebSocketDirectClient(std::string name, std::string host, std::uint16_t port, InboundHandle inbound,
                        EngineTransport transport);

  void start(StartReply reply) override;
  void stop() override;
  PublishResult publish(std::string message_json, std::optional<std::string> topic) override;
  bool accepts_broadcast() override { return false; }
  DriverFuture subscribe(std::string topic) override;
  DriverFuture unsubscribe(std::string topic) override;
  PublishNowResult publish_now(std::string message_json, std::optional<std::string> topic) override;

 private:
  std::string name_;
  std::string host_;
  std::uint16_t port_;
  PublishOrder order_;
  EngineTransport transport_;
  ClientStateHandle state_;
  std::shared_ptr<CommandSlot> commands_;
};

// Handles one inbound text that is not a pong: sender rule, then the inbound sink.
runtime::task<void> client_handle_incoming(std::string name, std::string text, ClientStateHandle state);

}  // namespace kestrel::engine_transport
