/*
 * Waits for the turn, binds, then arms, so a run is armed only once its listener exists; turn
 * lives until the coroutine ends.
 */
#include "drivers/net/listen.hpp"

#include <fmt/format.h>

namespace kestrel::net {

runtime::task<std::optional<Serving>> listen_for(Run& run, std::string address, StartReply& reply) {
  auto turn = co_await run.take_turn(address);
  Bound bound = co_await bind_listener(address);
  if (auto* err = std::get_if<std::string>(&bound)) {
    reply.send(fmt::format("Failed to bind to {}: {}", address, *err));
    co_return std::nullopt;
  }
  tcp::acceptor listener = std::move(std::get<tcp::acceptor>(bound));
  auto shutdown = run.arm(address);
  if (!shutdown) {
    // Closed before the reply, so the listener no longer holds the port when success is reported.
    boost::system::error_code ignored;
    listener.close(ignored);
    reply.send(std::nullopt);
    co_return std::nullopt;
  }
  co_return Serving{std::move(listener), std::move(*shutdown)};
}

}  // namespace kestrel::net
