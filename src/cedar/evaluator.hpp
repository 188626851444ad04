// Expressions and policies compiled for evaluation, and their evaluation.
//
// Compiling resolves each node to the function that evaluates it, folds the
// subexpressions that depend on nothing but literals (when they evaluate
// without error), and flattens chains (a && b && c, a + b - c, e.a.b.c) so
// that evaluating them does not recurse. A compiled form is immutable: any
// number of threads may evaluate it at once.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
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

namespace detail {
struct Node;
}

// One request's variables and entities, as the compiled forms read them. The
// request's own entities are looked up once, on first use. Not shared
// between threads; request and entities must outlive it.
class EvalContext {
 public:
  EvalContext(const Request& req, const Entities& entities);

  const Entities& entities() const { return es_; }
  const Value& var(Var v) const { return vars_[static_cast<int>(v)]; }
  // The entity of principal, action or resource, or nullptr when the store
  // has none.
  const Entity* request_entity(Var v) {
    int i = static_cast<int>(v);
    if (!resolved_[i]) {
      ents_[i] = es_.find(vars_[i].as_entity());
      resolved_[i] = true;
    }
    return ents_[i];
  }

 private:
  const Entities& es_;
  Value vars_[4];
  const Entity* ents_[3] = {};
  bool resolved_[3] = {};
};

class CompiledExpr {
 public:
  explicit CompiledExpr(const Expr& e);
  CompiledExpr(CompiledExpr&&) noexcept;
  CompiledExpr& operator=(CompiledExpr&&) noexcept;
  ~CompiledExpr();

  // Throws EvalError. The value may refer to the request's UIDs: it must not
  // outlive the request.
  Value evaluate(EvalContext& cx) const;
  // The value, which must be a Boolean; throws EvalError.
  bool truthy(EvalContext& cx) const;

 private:
  std::vector<std::unique_ptr<detail::Node>> nodes_;
  const detail::Node* root_ = nullptr;
};

// The scope and conditions of a static policy, compiled.
class CompiledPolicy {
 public:
  explicit CompiledPolicy(const Policy& p);

  // Scope constraints a caller already knows to hold, for applies().
  static constexpr unsigned kKnownPrincipal = 1, kKnownAction = 2, kKnownResource = 4;

  // Whether the policy applies: its scope matches and every condition holds.
  // The constraints named in known are taken as holding. Throws EvalError
  // when a condition fails to evaluate.
  bool applies(EvalContext& cx, unsigned known = 0) const;

  // One scope constraint, laid out for matching.
  struct Scope {
    ScopeConstraint::Op op = ScopeConstraint::Op::Any;
    std::size_t first_hash = 0;  // of targets[0]
    std::vector<EntityUIDPtr> targets;
    std::string type;  // Is, IsIn
  };

 private:
  Scope principal_, action_, resource_;
  struct Condition {
    bool is_when;
    CompiledExpr expr;
  };
  std::vector<Condition> conditions_;
};

// Evaluates an expression once (compiling it first); throws EvalError.
Value evaluate(const Expr& e, const Request& req, const Entities& entities);

// Calls an extension function or method by name (a method's receiver is
// args[0]); throws EvalError.
Value call_extension(std::string_view name, const std::vector<Value>& args);

}  // namespace cedar
