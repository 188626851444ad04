// The entities JSON reader (uids, attributes, tags, parents and the closure)
// and the context reader: a malformed document is a JsonError and nothing
// else.
#include "check.hpp"

#include "cedar/json.hpp"

#include <boost/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  boost::json::parse_options opts;
  opts.max_depth = 128;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(fuzz_bytes(data, size), ec, {}, opts);
  if (ec) return 0;
  try {
    cedar::entities_from_json(v);
  } catch (const cedar::JsonError&) {
  }
  if (v.is_object()) {
    try {
      cedar::context_from_json(v);
    } catch (const cedar::JsonError&) {
    }
  }
  return 0;
}
