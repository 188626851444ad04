// Syntax and schema checks of Cedar policy text, reported as text.
#pragma once

#include <string>
#include <string_view>

namespace cedar {

// Parses the text as a policy set: "" when it parses, else the parse error.
std::string validate_policies(std::string_view policy_text);

// Parses the policies (a parse error is returned unchanged, the schema then
// unread), then the schema ("invalid schema: " + its error), then validates
// the policies in strict mode: "" when valid, else the errors joined by "; ".
std::string validate_with_schema(std::string_view policy_text, std::string_view schema_text);

}  // namespace cedar
