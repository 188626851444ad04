/*
 * Runs the parser and the strict validator and turns their outcome into a string, where an empty
 * one means success. The stages run in order, policies, schema, then validation, and the first to
 * throw decides the result.
 */
#include "cedar/validate.hpp"

#include <exception>

#include "cedar/parser.hpp"
#include "cedar/schema/schema.hpp"
#include "cedar/validator.hpp"

namespace cedar {

std::string validate_policies(std::string_view policy_text) {
  try {
    parse_policy_set(policy_text);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string validate_with_schema(std::string_view policy_text, std::string_view schema_text) {
  PolicySetAst policies;
  try {
    policies = parse_policy_set(policy_text);
  } catch (const std::exception& e) {
    return e.what();
  }
  schema::Schema schema;
  try {
    schema = schema::parse_schema(schema_text);
  } catch (const std::exception& e) {
    return std::string("invalid schema: ") + e.what();
  }
  std::string out;
  try {
    for (const auto& err : validate_strict(policies, schema)) {
      // The separator precedes each error but the first, giving "a; b" for two.
      if (!out.empty()) out += "; ";
      out += err;
    }
  } catch (const std::exception& e) {
    return std::string("validation failed: ") + e.what();
  }
  return out;
}

}  // namespace cedar
