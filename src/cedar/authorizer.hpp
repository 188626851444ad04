// Policy sets and the authorizer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cedar/ast.hpp"
#include "cedar/entities.hpp"
#include "cedar/evaluator.hpp"
#include "cedar/uid_index.hpp"
#include "cedar/value.hpp"

namespace cedar {

struct PolicyEntry {
  std::string id;
  Policy policy;

  // The compiled policy, made once on first use (from any thread): a set
  // whose policies are mostly never candidates costs no compiling for them.
  const CompiledPolicy& compiled() const {
    if (const CompiledPolicy* c = lazy->ready.load(std::memory_order_acquire)) return *c;
    std::call_once(lazy->once, [this] {
      lazy->compiled.emplace(policy);
      lazy->ready.store(&*lazy->compiled, std::memory_order_release);
    });
    return *lazy->compiled;
  }

  struct Lazy {
    std::atomic<const CompiledPolicy*> ready{nullptr};  // set once compiled
    std::once_flag once;
    std::optional<CompiledPolicy> compiled;
  };
  std::unique_ptr<Lazy> lazy = std::make_unique<Lazy>();
};

// A set of static policies (no templates) keyed by id, indexed by scope.
class PolicySet {
 public:
  // Adds a policy under id. Fails (message in err) when the id is taken or
  // the statement is a template.
  bool add(std::string id, Policy p, std::string& err);
  const std::vector<PolicyEntry>& policies() const { return policies_; }
  const PolicyEntry* find(std::string_view id) const;

  // The policies whose scope may match the request, ascending by index:
  // each entry is index << kScopeBits | the CompiledPolicy::kKnown* bits of
  // the scope constraints already known to hold.
  static constexpr unsigned kScopeBits = 3;
  void candidates(EvalContext& cx, std::vector<std::uint32_t>& out) const;

 private:
  // An index entry: policy index << 2 | how the indexed constraint is met.
  enum : std::uint32_t { kViaIn = 0, kViaEq = 1, kViaIsIn = 2 };
  using Index = UIDIndex;
  void gather(const Index& index, Var v, unsigned known, EvalContext& cx, std::vector<std::uint32_t>& out) const;

  std::vector<PolicyEntry> policies_;
  std::unordered_map<std::string, std::uint32_t> by_id_;
  Index by_principal_, by_action_, by_resource_;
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
