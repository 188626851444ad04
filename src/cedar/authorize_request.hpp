// One authorization request, JSON in and JSON out.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cedar {

// A malformed request or a policy that cannot be parsed or added; what() is
// the message for the caller.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decides the request described by request_json:
//   {"policies": [{"id", "cedar"}...], "principal": {"type", "id", "attrs", "parents"},
//    "action": "<id>", "resource": {...}, "context": {...}, "entities": [{...}...]}
// and returns the compact JSON text
//   {"decision", "determining_policies", "determining", "errors"}.
// Evaluation errors are reported in "errors"; input errors throw RequestError.
std::string authorize_request(std::string_view request_json);

// The text of a JSON number that does not fit a 64-bit integer, written the
// way a shortest round-trip JSON writer writes it ("1.5", "1e300", "0.0001").
std::string json_double_text(double d);

}  // namespace cedar
