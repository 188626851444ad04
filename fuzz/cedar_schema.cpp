// Cedar schemas in the human-readable format: malformed or inconsistent text
// is a SchemaError and nothing else.
#include "check.hpp"

#include "cedar/schema/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  try {
    cedar::schema::parse_schema(fuzz_bytes(data, size));
  } catch (const cedar::schema::SchemaError& e) {
    FUZZ_CHECK(e.line >= 1 && e.column >= 1, "line %u column %u", e.line, e.column);
  }
  return 0;
}
