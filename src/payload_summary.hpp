// One-line summaries of oversized JSON frames, for warning log lines.
//
// The summary names the envelope's type and topic, the payload's own type,
// its largest members, the path to the part that dominates its size and a
// short sample of that part, without logging the frame itself. All functions
// are pure, keep no state and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace kestrel {

// Summary of a whole frame as received: " | " followed by
// describe_large_payload() of its type, topic and payload, or "" when the
// frame is not one JSON document.
std::string describe_large_envelope(std::string_view text);

// "type=..., payload_type=..., topic=..., fields=[...], biggest=... (...), sample=..."
// Returns "" only if something unexpected (allocation failure) happens.
std::string describe_large_payload(const std::optional<std::string>& type, const std::optional<std::string>& topic,
                                   const boost::json::value& payload);

// Short human-readable byte count: "512B", "1.2KB", "97.7MB", "3.0GB".
std::string format_bytes(std::uint64_t n);

// Length in bytes of the value's compact JSON text; 0 if it cannot be written.
std::uint64_t serialized_len(const boost::json::value& value);

namespace detail {

struct HotPath {
  std::uint64_t size;  // size of the leaf where the walk stopped
  std::string sample;  // folded, cut sample text of that leaf
};

// From `value` (whose size is `size`, `depth` steps already taken), follows
// the child holding at least half of the current size, and JSON text held in
// strings, until eight segments are on `path`.
HotPath walk_hot_path(const boost::json::value& value, std::uint64_t size, int depth, std::vector<std::string>& path);

}  // namespace detail
}  // namespace kestrel
