// HttpDirectServer: an inbound-only HTTP/1.1 server that takes POSTed
// envelopes. The driver record, the start task that binds, the serve loop
// and the per-connection task.
#pragma once

#include "drivers/http_direct/handler.hpp"
#include "drivers/lifecycle.hpp"
#include "drivers/net/resolve.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrel::http_direct {

using tcp = boost::asio::ip::tcp;

// How long a connection may wait for a complete request head, idle time
// between requests included.
inline constexpr std::chrono::seconds kHeaderReadTimeout{30};

class HttpDirectServer final : public LifecycleDriver {
 public:
  HttpDirectServer(std::string name, std::string host, std::uint16_t port, std::vector<std::string> allowed_origins,
                   InboundHandle sink);

  void start(StartReply reply) override;
  void stop() override;
  PublishResult publish(std::string message_json, std::optional<std::string> topic) override;
  DriverFuture subscribe(std::string topic) override;
  DriverFuture unsubscribe(std::string topic) override;
  ChangeNowResult subscribe_now(std::string) override { return DoneNow{}; }
  ChangeNowResult unsubscribe_now(std::string) override { return DoneNow{}; }

 private:
  std::string name_;
  std::string host_;
  std::uint16_t port_;
  ContextHandle context_;
};

// The listening socket for "host:port", or the error's text.
using BindResult = net::Bound;
runtime::task<BindResult> bind(std::string address);

// Accepts connections until the shutdown signal completes, then aborts the
// connection tasks still open.
runtime::task<void> serve(tcp::acceptor listener, ContextHandle ctx, runtime::SignalReceiver shutdown);

}  // namespace kestrel::http_direct
