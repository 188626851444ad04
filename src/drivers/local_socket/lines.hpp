// The local socket's line protocol without the socket: what one inbound line
// means, decided from its bytes alone.
#pragma once

#include "drivers/local_socket/local_socket.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace kestrel::local_socket {

namespace line {
struct Skip {};     // empty after trimming
struct NotUtf8 {};  // a read error: the client is dropped
struct InvalidJson {
  std::string error;
};
struct Frame {
  SubscriptionFrame frame;
};
struct Forward {
  std::string json;
};  // what goes to the engine
}  // namespace line

using LineAction = std::variant<line::Skip, line::NotUtf8, line::InvalidJson, line::Frame, line::Forward>;

// Trims, parses and classifies one line (newline excluded). What goes on is
// the value as compact JSON text, numbers as the client wrote them; an object
// gets "_client_id" set to client_id.
LineAction classify_line(std::string_view raw, const std::string& client_id);

}  // namespace kestrel::local_socket
