/*
 * Builds the outgoing JSON and masked frames, splits an engine envelope into event type and
 * payload, and computes send limits and reconnection delays. split_envelope checks the whole text
 * with check_json first, because read_members and compact_value index it without testing for its
 * end. The payload stays text throughout, while the event type is decoded there and encoded again
 * by publish_frame. The functions share no mutable state.
 */
#include "drivers/websocket_api/frames.hpp"

#include "drivers/net/ws_frame.hpp"

#include "json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <cstring>

namespace kestrel::websocket_api {

namespace json = boost::json;

namespace {

// The topic is serialized, so quotes and backslashes in it are escaped. The type goes in raw and
// must need no escaping, as the two literals passed below do not.
std::string subscription_frame(std::string_view type, std::string_view topic) {
  std::string out = "{\"type\":\"";
  out += type;
  out += "\",\"topic\":";
  out += json::serialize(json::string_view(topic.data(), topic.size()));
  out += ",\"payload\":{}}";
  return out;
}

}  // namespace

std::string subscribe_frame(std::string_view topic) { return subscription_frame("subscribe", topic); }

std::string unsubscribe_frame(std::string_view topic) { return subscription_frame("unsubscribe", topic); }

// Event type "tick", payload {"n":1} and no topic give
// {"type":"tick","payload":{"n":1},"topic":null}. The payload is not checked here, so invalid JSON
// would spoil the whole frame.
std::string publish_frame(std::string_view event_type, std::string_view payload,
                          const std::optional<std::string>& topic) {
  std::string type = json::serialize(json::string_view(event_type.data(), event_type.size()));
  std::string topic_text = topic ? json::serialize(json::string_view(*topic)) : std::string("null");
  constexpr std::string_view a = "{\"type\":", b = ",\"payload\":", c = ",\"topic\":";
  std::string out;
  out.reserve(a.size() + type.size() + b.size() + payload.size() + c.size() + topic_text.size() + 1);
  out += a;
  out += type;
  out += b;
  out += payload;
  out += c;
  out += topic_text;
  out += '}';
  return out;
}

void append_masked_text_frame(std::vector<char>& out, const MaskKey& key, std::string_view payload) {
  const std::uint64_t n = payload.size();
  unsigned char head[net::kMaxFrameHead];
  std::size_t h = net::text_frame_head(head, n, key.data());
  // An offset, not a pointer, because resize may move the buffer. For the same reason payload must
  // not point into out.
  std::size_t at = out.size();
  out.resize(at + h + n);
  char* p = out.data() + at;
  std::memcpy(p, head, h);
  p += h;
  // Eight bytes at a time: the key repeats every four, so a word of two keys
  // lines up with every eighth byte.
  unsigned char key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t word_key;
  std::memcpy(&word_key, key8, 8);
  const char* src = payload.data();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Data and key are both loaded with memcpy, so alignment does not matter and the XOR pairs the
    // same bytes on either byte order.
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= word_key;
    std::memcpy(p + i, &w, 8);
  }
  // i is a multiple of 8 here, so the key is still in step: with 11 bytes, one word covers 0 to 7
  // and bytes 8, 9 and 10 use key[0], key[1] and key[2].
  for (; i < n; ++i) p[i] = static_cast<char>(src[i] ^ key[i % 4]);
}

json::parse_options json_options() { return json_text::parse_options(); }

namespace {

// Builds nothing: the envelope is only checked, and then read as text.
struct CheckOnly {
  // The parser takes its size limits from the handler; these equal the limits of the real JSON
  // containers.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  // Returning true lets the parser go on, so a text is refused only by the parser's own checks.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

boost::system::error_code check_json(std::string_view text) {
  json::basic_parser<CheckOnly> parser(json_options());
  boost::system::error_code ec;
  // false says that no more text follows, so a truncated value is an error. The parser stops after
  // one value: "{}{}" ends at 2 of 4 bytes and becomes extra_data.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n != text.size()) ec = json::error::extra_data;
  return ec;
}

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// Appends the value that starts at s[i] without white space between its
// tokens (strings and numbers as written); the index just past it.
std::size_t compact_value(std::string_view s, std::size_t i, std::string& out) {
  if (s[i] != '{' && s[i] != '[') {
    std::size_t end = json_text::skip_value(s, i);
    out.append(s.substr(i, end - i));
    return end;
  }
  // Only the bracket that brings depth back to 0 ends the loop, so the text must be checked first.
  // {"a": [1, 2]} goes to depth 1, 2, 1, 0 and comes out as {"a":[1,2]}.
  std::size_t depth = 0;
  for (;;) {
    char c = s[i];
    // Strings are copied whole, so spaces and brackets inside them are neither dropped nor
    // counted.
    if (c == '"') {
      std::size_t end = json_text::skip_string(s, i);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (space(c)) continue;
    out += c;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
}

// One walk over the members of a checked envelope: the last "type" as
// written, and the last "payload" compacted into payload. False when the
// envelope is not an object or has no "payload".
bool read_members(std::string_view s, std::optional<std::string_view>& type, std::string& payload) {
  std::size_t i = skip_space(s, 0);
  if (s[i] != '{') return false;
  bool found = false;
  i = skip_space(s, i + 1);
  if (s[i] == '}') return false;
  for (;;) {
    std::size_t key = i;
    i = json_text::skip_string(s, i);
    std::string_view raw_key = s.substr(key, i - key);
    i = skip_space(s, skip_space(s, i) + 1);  // past ':'
    std::size_t value = i;
    if (json_text::key_is(raw_key, "payload")) {
      // A repeated "payload" replaces the earlier one: {"payload":1,"payload":2} leaves 2.
      payload.clear();
      i = compact_value(s, i, payload);
      found = true;
    } else {
      i = json_text::skip_value(s, i);
      // A view into s, so it is valid only as long as the envelope text. It stays set even when
      // the walk returns false for want of a payload.
      if (json_text::key_is(raw_key, "type")) type = s.substr(value, i - value);
    }
    i = skip_space(s, i);
    if (s[i] == '}') return found;
    i = skip_space(s, i + 1);  // past ','
  }
}

// The text of a JSON string token.
std::string string_text(std::string_view token) {
  // Without a backslash nothing needs decoding, and cutting the quotes is enough; otherwise the
  // JSON parser resolves the escapes.
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  return std::string(json::parse(token).get_string());
}

}  // namespace

std::optional<PublishParts> split_envelope(const std::string& message_json) {
  if (check_json(message_json)) return std::nullopt;
  // Read as text, the last of a repeated member as the engine's reader sees
  // it; passed on as written, white space aside: re-writing would change
  // numbers.
  PublishParts parts{"event", {}};
  std::optional<std::string_view> type;
  // {"type":"tick"} has no payload, so the whole object becomes the payload while the event type
  // is still "tick".
  if (!read_members(message_json, type, parts.payload)) parts.payload = json_text::compact(message_json);
  // A type that is not a string, such as 5, leaves the default "event".
  if (type && type->front() == '"') parts.event_type = string_text(*type);
  return parts;
}

// A masked frame of 200 payload bytes counts 200 + 4 for the mask + 4 for the head = 208. A Close
// counts only its reason, and nothing when it has no code.
std::size_t counted_bytes(const OutboundSize& m) {
  using Kind = OutboundSize::Kind;
  switch (m.kind) {
    case Kind::Close:
      return m.close_code ? m.payload : 0;
    case Kind::Frame:
      return m.payload + (m.masked ? 4 : 0) + (m.payload < 126 ? 2 : m.payload < 65536 ? 4 : 10);
    default:
      return m.payload;
  }
}

// With the defaults, a Text of 100000 bytes takes 100000 / 16384 = 6.103515625 s, so the limit is
// about 26.1035 s, which format_seconds writes as "26.103516". bytes_per_second must not be 0.
std::chrono::nanoseconds Keepalive::send_limit(const OutboundSize& m) const {
  double seconds = static_cast<double>(counted_bytes(m)) / bytes_per_second;
  return grace + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::string format_seconds(std::chrono::nanoseconds d) {
  float seconds = static_cast<float>(static_cast<double>(d.count()) / 1e9);
  return fmt::format("{}", seconds);
}

// For delay 10, q is 2 and the remainder runs from 0 to 4, giving 8 to 12; 7 nanoseconds give 8 +
// 7 % 5 = 10. Delays below 4 have q = 0 and come back unchanged.
std::uint32_t spread_delay(std::uint32_t delay, std::uint32_t subsec_nanos) {
  std::uint32_t q = delay / 4;
  if (q == 0) return delay;
  return delay - q + subsec_nanos % (2 * q + 1);
}

std::uint32_t wall_clock_subsec_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative remainder would wrap to a huge value in the unsigned cast below.
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1000000000);
}

}  // namespace kestrel::websocket_api
