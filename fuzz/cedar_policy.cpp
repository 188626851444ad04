// Cedar policy text: the policy-set parser, the expression parser and the
// entity type parser. Malformed text is a ParseError and nothing else; the
// error's position lies within the text.
#include "check.hpp"

#include "cedar/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text = fuzz_bytes(data, size);
  auto check_position = [&](const cedar::ParseError& e) {
    FUZZ_CHECK(e.offset <= text.size(), "offset %u beyond %zu bytes (%s)", e.offset, text.size(), e.what());
    FUZZ_CHECK(e.line >= 1 && e.column >= 1, "line %u column %u", e.line, e.column);
  };
  try {
    cedar::parse_policy_set(text);
  } catch (const cedar::ParseError& e) {
    check_position(e);
  }
  try {
    cedar::parse_expression(text);
  } catch (const cedar::ParseError& e) {
    check_position(e);
  }
  if (size < 256) {
    try {
      std::string name = cedar::parse_entity_type(text);
      // The normalised name reads back as itself.
      FUZZ_CHECK(cedar::parse_entity_type(name) == name, "%s", name.c_str());
    } catch (const cedar::ParseError& e) {
      check_position(e);
    }
  }
  return 0;
}
