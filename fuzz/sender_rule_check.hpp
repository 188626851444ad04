// Shared by the two engine-link fuzzers: the sender rule's decision checked
// against the rule as worded, and a forwarded frame checked as the engine
// will read it.
#pragma once

#include "check.hpp"
#include "json_check.hpp"

#include "drivers/engine_link/frames.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace fuzz_sender_rule {

namespace json = boost::json;
using fuzz_json::is;

inline std::optional<std::string> expected_refusal(const std::optional<std::string>& engine_id,
                                                   const json::value& frame) {
  const json::string* sender = fuzz_json::string_at(frame, {"payload", "sender", "engine_id"});
  const json::string* type = fuzz_json::string_at(frame, {"type"});
  const json::string* event_type = fuzz_json::string_at(frame, {"payload", "event_type"});
  auto mismatch = [&] {
    return fmt::format("names engine {} as its sender, which is not the engine at the other end of its connection",
                       std::string_view(*sender));
  };
  if (!engine_id) return sender ? std::optional(mismatch()) : std::nullopt;
  if (is(type, "EventRequestBatch") || is(event_type, "EventRequestBatch"))
    return fmt::format(
        "is a batch of requests on the engine transport from engine {}, which an engine transport never sends",
        *engine_id);
  if (!sender) {
    if (is(type, "EventRequest") || is(event_type, "EventRequest"))
      return fmt::format("is a request on the engine transport from engine {} that names no sender", *engine_id);
    return std::nullopt;
  }
  if (std::string_view(*sender) == *engine_id) return std::nullopt;
  return mismatch();
}

// Applies the rule to a parsed inbound frame and checks the decision; the
// refusal reason, or none when the frame goes on.
inline std::optional<std::string> decide(const std::optional<std::string>& engine_id, const json::value& frame) {
  std::optional<std::string> got = kestrel::engine_link::sender_refusal(engine_id, frame);
  std::optional<std::string> want = expected_refusal(engine_id, frame);
  FUZZ_CHECK(got == want, "sender rule: got \"%s\", want \"%s\"", got ? got->c_str() : "<forward>",
             want ? want->c_str() : "<forward>");
  return got;
}

// The text handed to the engine: compact, the numbers as received, the same
// value as the frame, and still passing the rule when read back.
inline void check_forwarded(const std::optional<std::string>& engine_id, std::string_view received,
                            const json::value& frame, const std::string& text) {
  FUZZ_CHECK(fuzz_json::compact(text), "forwarded text not compact: %s", text.c_str());
  FUZZ_CHECK(fuzz_json::numbers(text) == fuzz_json::numbers(received), "numbers rewritten: %s", text.c_str());
  boost::system::error_code ec;
  json::value back = fuzz_json::parse_deep(text, ec);
  FUZZ_CHECK(!ec, "forwarded text does not parse (%s): %s", ec.message().c_str(), text.c_str());
  FUZZ_CHECK(fuzz_json::same(back, frame), "forwarded %s differs from the frame", text.c_str());
  FUZZ_CHECK(!kestrel::engine_link::sender_refusal(engine_id, back), "forwarded text fails the rule: %s", text.c_str());
}

}  // namespace fuzz_sender_rule
