// Parser for Cedar policy text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "cedar/ast.hpp"

namespace cedar {

// A syntax error. what() is "line:column: message" (1-based, column counted in
// bytes); offset is the byte offset in the text.
class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& what, std::uint32_t offset, std::uint32_t line, std::uint32_t column)
      : std::runtime_error(what), offset(offset), line(line), column(column) {}
  std::uint32_t offset, line, column;
};

// Maximum nesting depth of expressions; deeper input is a ParseError.
inline constexpr int kMaxNesting = 200;

// Parses a whole policy set (zero or more policy/template statements).
PolicySetAst parse_policy_set(std::string_view text);

// Parses one expression (the whole text).
ExprPtr parse_expression(std::string_view text);

// Parses an entity type name such as "Ns::Type" (whitespace and comments are
// allowed around the tokens); returns it normalised ("Ns::Type").
std::string parse_entity_type(std::string_view text);

}  // namespace cedar
