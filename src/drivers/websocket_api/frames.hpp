// The cloud events client's wire pieces that need no connection: the JSON
// frames, the split of an envelope into event type and payload, the send
// budget and the spread reconnection delay.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::websocket_api {

// Payloads longer than this are summarised in a warning line.
inline constexpr std::size_t kLargePayload = 100000;

// {"type":"subscribe","topic":T,"payload":{}}
std::string subscribe_frame(std::string_view topic);
// {"type":"unsubscribe","topic":T,"payload":{}}
std::string unsubscribe_frame(std::string_view topic);
// {"type":E,"payload":P,"topic":T or null}; the payload is compact JSON
// text and goes out as written (re-writing it would change numbers).
std::string publish_frame(std::string_view event_type, std::string_view payload,
                          const std::optional<std::string>& topic);

// One complete client-to-server text frame (final, unfragmented, masked with
// key), appended to out; its payload is the concatenation of parts.
using MaskKey = std::array<unsigned char, 4>;
void append_masked_text_frame(std::vector<char>& out, const MaskKey& key, std::string_view payload);

// The parse options used for every JSON text this driver reads.
boost::json::parse_options json_options();

// An outbound envelope as the publish command carries it.
struct PublishParts {
  std::string event_type;  // its "type" when that is a string, else "event"
  std::string payload;     // its "payload", else the whole text; compact JSON
};
// nullopt when message_json is not one JSON value.
std::optional<PublishParts> split_envelope(const std::string& message_json);
// Whether text is one JSON value, with the reader's error when it is not;
// nothing is built.
boost::system::error_code check_json(std::string_view text);

// What a message costs the send budget: its size as the limit counts it.
struct OutboundSize {
  enum class Kind { Text, Binary, Ping, Pong, Close, Frame };
  Kind kind;
  std::size_t payload = 0;  // payload bytes; for Close, the reason's length
  bool close_code = false;  // Close: whether it carries a code
  bool masked = false;      // Frame: whether the frame is masked
};
std::size_t counted_bytes(const OutboundSize& m);

struct Keepalive {
  double bytes_per_second = 16384.0;
  std::chrono::nanoseconds grace = std::chrono::seconds(20);

  // grace plus the time the message takes at bytes_per_second.
  std::chrono::nanoseconds send_limit(const OutboundSize& m) const;
};

// Seconds as the warning lines write them: the shortest text that reads back
// as the same 32-bit float ("20", "26.103516").
std::string format_seconds(std::chrono::nanoseconds d);

// The spread delay J(D) in whole seconds: D +/- D/4, chosen by the
// sub-second nanoseconds of the wall clock.
std::uint32_t spread_delay(std::uint32_t delay, std::uint32_t subsec_nanos);
// The sub-second nanoseconds of the wall clock now (0 before the epoch).
std::uint32_t wall_clock_subsec_nanos();

}  // namespace kestrel::websocket_api
