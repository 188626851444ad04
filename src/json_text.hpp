// Working on JSON text without re-writing it: the library's JSON writer
// re-formats numbers (and its reader rounds some of them), so a value that is
// passed on unchanged is passed on as the text it came in.
//
// Every function but the limit checks takes text already known to be one
// valid JSON document.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::json_text {

// The one limit for every JSON text the library takes in: what the hand-off
// to Python always builds. Deeper nesting, and integers with more digits
// than the interpreter converts by default, are refused as invalid JSON.
inline constexpr std::size_t kMaxDepth = 4096;
inline constexpr std::size_t kMaxIntegerDigits = 4300;

// The reader's options for inbound text: strict JSON, nesting up to kMaxDepth.
boost::json::parse_options parse_options();

// For text the reader has taken under parse_options(): the error of an
// integer longer than kMaxIntegerDigits, which the reader itself does not
// check; success otherwise.
boost::system::error_code check_integers(std::string_view text);

// The error check_integers reports.
boost::system::error_code integer_too_long();

// What one pass of the reader tells about a document, nothing built.
struct Shape {
  boost::system::error_code ec;     // the reader's error or a limit's
  bool object = false;              // the document is an object
  std::optional<std::string> type;  // its "type" member (the last one), when a string
};
// Reads text as one document under parse_options() and the integer limit.
Shape read_shape(std::string_view text);

// compact() over text in place: the result is never longer.
void compact_in_place(std::string& text);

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
