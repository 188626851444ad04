// String literal escapes of the Cedar syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cedar/ast.hpp"

namespace cedar {

// Resolves the escapes of a string literal body (without the quotes).
// On failure returns nullopt and sets err.
std::optional<std::string> unescape_string(std::string_view body, std::string& err);

// Same for a `like` pattern: `*` is a wildcard and `\*` a literal star.
bool unescape_pattern(std::string_view body, Pattern& out, std::string& err);

// The string as a quoted Cedar literal, with escapes.
std::string quote_string(std::string_view s);

// Appends the UTF-8 encoding of code point cp.
void append_utf8(std::string& out, char32_t cp);

}  // namespace cedar
