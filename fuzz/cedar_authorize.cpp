// cedar_authorize's request conversion and decision: an input error is a
// RequestError and nothing else; an answer is one JSON object with the
// decision, the determining policies and the errors.
#include "check.hpp"

#include "cedar/authorize_request.hpp"

#include <boost/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string out;
  try {
    out = cedar::authorize_request(fuzz_bytes(data, size));
  } catch (const cedar::RequestError&) {
    return 0;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  FUZZ_CHECK(!ec && v.is_object(), "answer is not a JSON object: %s", out.c_str());
  const auto& o = v.get_object();
  const auto* decision = o.if_contains("decision");
  FUZZ_CHECK(decision && (*decision == "allow" || *decision == "deny"), "%s", out.c_str());
  FUZZ_CHECK(o.contains("determining_policies") && o.at("determining_policies").is_array(), "%s", out.c_str());
  FUZZ_CHECK(o.contains("errors") && o.at("errors").is_array(), "%s", out.c_str());
  return 0;
}
