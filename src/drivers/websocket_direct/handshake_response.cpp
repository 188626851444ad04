/*
 * Edits the serialised HTTP responses in place, one after another, by walking the field lines
 * between each status line and its blank line. A response whose header block is not complete ends
 * the work and stays as it is.
 */
#include "drivers/websocket_direct/handshake_response.hpp"

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <string_view>

namespace kestrel::websocket_direct {

void drop_server_fields(std::vector<char>& bytes) {
  constexpr std::string_view crlf = "\r\n";
  std::size_t at = 0;  // start of the current response
  for (;;) {
    std::string_view all(bytes.data(), bytes.size());
    std::size_t end = all.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return;
    std::size_t body_length = 0;
    std::size_t line = all.find(crlf, at) + 2;  // past the status line
    while (line <= end) {
      std::size_t next = all.find(crlf, line) + 2;
      std::string_view field = all.substr(line, next - 2 - line);
      std::string_view name = field.substr(0, field.find(':'));
      if (boost::beast::iequals(name, "server")) {
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(line),
                    bytes.begin() + static_cast<std::ptrdiff_t>(next));
        all = std::string_view(bytes.data(), bytes.size());
        // The erased field moves the blank line towards the front, so end follows; line stays, as
        // the next field now starts there. Cutting "Server: x" with its CRLF takes 11 bytes, so an
        // end of 60 becomes 49.
        end -= next - line;
        continue;
      }
      if (boost::beast::iequals(name, "content-length")) {
        std::string_view value = field.substr(name.size() + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::from_chars(value.data(), value.data() + value.size(), body_length);
      }
      line = next;
    }
    at = end + 4 + body_length;
  }
}

}  // namespace kestrel::websocket_direct
