// The summaries as they were made from a whole tree of the frame: kept here,
// unchanged, so that the streaming summaries can be checked against them.
#pragma once

#include "payload_summary.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tree_summary {

std::string describe_large_envelope(std::string_view text);

std::string describe_large_payload(const std::optional<std::string>& type, const std::optional<std::string>& topic,
                                   const boost::json::value& payload);

detail::HotPath walk_hot_path(const boost::json::value& value, std::uint64_t size, int depth,
                              std::vector<std::string>& path);

}  // namespace kestrel::tree_summary
