// The direct server's handshake responses name no software: the WebSocket
// layer always adds a Server field to what it writes, so it is taken out of
// the written bytes before they leave.
#pragma once

#include <vector>

namespace kestrel::websocket_direct {

// Removes every Server field from the HTTP responses serialised in bytes
// (a 100 Continue may come before the answer; a body is skipped by its
// Content-Length). Everything else stays byte for byte.
void drop_server_fields(std::vector<char>& bytes);

}  // namespace kestrel::websocket_direct
