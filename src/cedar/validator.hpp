// Strict-mode validation of Cedar policies against a schema.
#pragma once

#include <string>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/schema/schema.hpp"

namespace cedar {

// Type-checks every statement (ids policy0, policy1 ... in order) in each
// request environment of the schema that its scope admits. Returns one text
// per error, "policyN: what is wrong", in statement order; duplicates within
// a statement are reported once. Warnings (such as a policy that can never
// apply) are not reported.
std::vector<std::string> validate_strict(const PolicySetAst& policies, const schema::Schema& schema);

}  // namespace cedar
