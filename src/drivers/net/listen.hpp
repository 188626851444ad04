// A server run's TCP listener: bound once the run's turn comes, and armed.
#pragma once

#include "drivers/lifecycle.hpp"
#include "drivers/net/resolve.hpp"

#include <optional>
#include <string>

namespace kestrel::net {

struct Serving {
  tcp::acceptor listener;
  runtime::SignalReceiver shutdown;
};

// Binds "host:port" for the run once the run's turn comes (Run::take_turn),
// then arms the run with that address. Without a listener to serve the reply
// is answered here: "Failed to bind to {}: {}", or success when a stop,
// discard or later start came while binding (nothing serves then). With one,
// answering is the caller's.
runtime::task<std::optional<Serving>> listen_for(Run& run, std::string address, StartReply& reply);

}  // namespace kestrel::net
