// String literal escapes of the Cedar syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cedar/ast.hpp"

namespace cedar {

// Resolves the escapes of a string literal body (without the quotes):
// \n \r \t \0 \\ \' \" \xHH (at most 7F) and \u{...} (1 to 6 hex digits,
// `_` allowed after the first); a raw carriage return is refused. On failure
// returns nullopt and sets err.
std::optional<std::string> unescape_string(std::string_view body, std::string& err);

// Same for a `like` pattern: `*` is a wildcard and `\*` a literal star.
bool unescape_pattern(std::string_view body, Pattern& out, std::string& err);

// The string as a quoted Cedar literal, with escapes.
std::string quote_string(std::string_view s);

}  // namespace cedar
