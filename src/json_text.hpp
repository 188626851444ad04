// Working on JSON text without re-writing it: the library's JSON writer
// re-formats numbers (and its reader rounds some of them), so a value that is
// passed on unchanged is passed on as the text it came in.
//
// Every function takes text already known to be one valid JSON document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::json_text {

// The index just past the string token that starts at s[i] ('"').
std::size_t skip_string(std::string_view s, std::size_t i);

// The index just past the value that starts at s[i] (no white space there).
std::size_t skip_value(std::string_view s, std::size_t i);

// The text without white space between tokens; everything else, numbers
// included, exactly as written.
std::string compact(std::string_view s);

// Whether a member name as written (quotes and escapes included) is name.
bool key_is(std::string_view raw_key, std::string_view name);

// The text of the value of the object's member name (the last one, where a
// name repeats, as the engine's own reader sees it); nullopt when the text is
// not an object or has no such member.
std::optional<std::string_view> member(std::string_view object_text, std::string_view name);

}  // namespace kestrel::json_text
