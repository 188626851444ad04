// LocalSocketServer: newline-delimited JSON over a per-engine Unix-domain
// socket, with client-chosen topics.
#pragma once

#include "drivers/inbound.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/local_socket/outbox.hpp"
#include "drivers/publish_order.hpp"
#include "seeded_hash.hpp"

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <variant>

namespace kestrel::local_socket {

// The sending side of a client's outbound lines (each complete, newline
// included).
using ClientWriter = OutboxSender;

struct ClientConnection {
  ClientWriter writer;
  std::unordered_set<std::string> topics;
};

struct ServerState {
  std::string name;
  SeededMap<ClientConnection> clients;
  InboundHandle inbound;
  std::shared_ptr<Flusher> flusher = std::make_shared<Flusher>();
};

using SharedState = std::shared_ptr<runtime::Locked<ServerState>>;

// The socket path for an engine, or the error text. Reads TMPDIR each call.
// An engine id holding NUL or "/", or equal to "." or "..", gets the bind
// error text: it cannot name a file in the socket directory.
std::variant<std::filesystem::path, std::string> socket_path(const std::string& engine_id);
// socket_path as text (invalid UTF-8 shown as U+FFFD).
std::variant<std::string, std::string> address_for_engine(const std::string& engine_id);

struct Subscribe {
  std::string topic;
};
struct Unsubscribe {
  std::string topic;
};
using SubscriptionFrame = std::variant<Subscribe, Unsubscribe>;
std::optional<SubscriptionFrame> parse_subscription_frame(const boost::json::value& v);
runtime::task<void> apply_subscription_frame(SharedState state, std::string client_id, SubscriptionFrame frame);

class LocalSocketServer final : public LifecycleDriver {
 public:
  LocalSocketServer(std::string name, std::string engine_id, InboundHandle inbound);

  void start(StartReply reply) override;
  void stop() override;
  PublishResult publish(std::string message_json, std::optional<std::string> topic) override;
  DriverFuture subscribe(std::string topic) override;
  DriverFuture unsubscribe(std::string topic) override;
  PublishNowResult publish_now(std::string message_json, std::optional<std::string> topic) override;
  ChangeNowResult subscribe_now(std::string) override { return DoneNow{}; }
  ChangeNowResult unsubscribe_now(std::string) override { return DoneNow{}; }

 private:
  std::string name_;
  std::string engine_id_;
  PublishOrder order_;
  SharedState state_;
};

// The start task's body: directory, bind, mode, serve. Success or error text.
runtime::task<StartAnswer> start_server(std::string engine_id, std::string name, SharedState state, Run run);

// Fans a line out to the clients the topic selects.
DriverFuture broadcast(SharedState state, std::string message_json, std::optional<std::string> topic);

// The same fan-out on the calling thread, when the client table can be read
// at once: a few clients are written to here, without waiting, the rest by
// the flusher. nullopt when the table is busy (nothing was done); otherwise
// done, or a future that drops the clients found closed.
std::optional<ChangeNowResult> broadcast_now(const SharedState& state, const std::string& message_json,
                                             const std::optional<std::string>& topic);

}  // namespace kestrel::local_socket
