// Evaluation of expressions and policies, and the authorizer.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/entities.hpp"
#include "cedar/value.hpp"

namespace cedar {

struct Request {
  EntityUIDPtr principal;
  EntityUIDPtr action;
  EntityUIDPtr resource;
  Value context = Value::record({});  // a Record
};

// An evaluation error; what() is the message.
class EvalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Evaluates an expression; throws EvalError.
Value evaluate(const Expr& e, const Request& req, const Entities& entities);

// Calls an extension function or method by name (a method's receiver is
// args[0]); throws EvalError.
Value call_extension(std::string_view name, const std::vector<Value>& args);

// Whether the policy applies: its scope matches and every condition holds.
// Throws EvalError when a condition fails to evaluate.
bool policy_applies(const Policy& p, const Request& req, const Entities& entities);

struct PolicyEntry {
  std::string id;
  Policy policy;
};

// A set of static policies (no templates) keyed by id, indexed by scope.
class PolicySet {
 public:
  // Adds a policy under id. Fails (message in err) when the id is taken or
  // the statement is a template.
  bool add(std::string id, Policy p, std::string& err);
  const std::vector<PolicyEntry>& policies() const { return policies_; }
  const PolicyEntry* find(std::string_view id) const;

  // Indices of the policies whose scope may match the request, ascending.
  void candidates(const Request& req, const Entities& entities, std::vector<std::uint32_t>& out) const;

 private:
  std::vector<PolicyEntry> policies_;
  std::unordered_map<std::string, std::uint32_t> by_id_;
  std::unordered_map<EntityUID, std::vector<std::uint32_t>, EntityUIDHash> by_principal_, by_action_, by_resource_;
  std::vector<std::uint32_t> unindexed_;
};

struct PolicyError {
  std::uint32_t policy;  // index in the policy set
  std::string message;   // the evaluation error
  // "error while evaluating policy `<id>`: <message>"
  std::string display(const PolicySet& ps) const;
};

struct Response {
  bool allow = false;
  std::vector<std::uint32_t> reason;  // determining policies (indices), ascending
  std::vector<PolicyError> errors;    // ascending by policy
};

// Forbid overrides permit; no applicable permit means deny. Policies whose
// condition errors are skipped and reported in errors.
Response is_authorized(const PolicySet& ps, const Request& req, const Entities& entities);

}  // namespace cedar
