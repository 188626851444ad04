/*
 * Files policies by the entities named in their scope, so that a request evaluates just those
 * whose scope could match. PolicySet::add puts a policy in one index or in the unindexed list;
 * candidates looks up the request's UIDs and their ancestors through gather and returns packed
 * numbers, a policy index with bits for scope constraints already met. is_authorized evaluates
 * these in index order and combines the results into a Response.
 */
#include "cedar/authorizer.hpp"

#include <algorithm>

namespace cedar {
bool PolicySet::add(std::string id, Policy p, std::string& err) {
  if (p.is_template()) {
    err = "a template cannot be added as a static policy";
    return false;
  }
  if (by_id_.count(id)) {
    err = "duplicate template or policy id `" + id + "`";
    return false;
  }
  // The position the policy will take in policies_; index entries and by_id_ rely on it, so
  // policies are only ever appended.
  auto idx = static_cast<std::uint32_t>(policies_.size());
  by_id_.emplace(id, idx);
  auto concrete = [](const ScopeConstraint& sc) {
    return (sc.op == ScopeConstraint::Op::Eq || sc.op == ScopeConstraint::Op::In ||
            sc.op == ScopeConstraint::Op::IsIn) &&
           !sc.slot && !sc.entities.empty();
  };
  // Policy 5 with `principal == E` gives 5 << 2 | 1 = 21.
  auto entry = [idx](const ScopeConstraint& sc) {
    return idx << 2 | (sc.op == ScopeConstraint::Op::Eq     ? kViaEq
                       : sc.op == ScopeConstraint::Op::IsIn ? kViaIsIn
                                                            : kViaIn);
  };
  // One concrete constraint is enough to find the policy, so the first of principal, resource and
  // action is indexed and the others are left to evaluation.
  if (concrete(p.principal)) {
    by_principal_[*p.principal.entities[0]].push_back(entry(p.principal));
  } else if (concrete(p.resource)) {
    by_resource_[*p.resource.entities[0]].push_back(entry(p.resource));
  } else if (concrete(p.action)) {
    for (const auto& a : p.action.entities) {
      auto& v = by_action_[*a];
      // A UID repeated in the list would add the same entry twice; this policy's entries are the
      // newest, so comparing with the last one suffices.
      if (v.empty() || v.back() != entry(p.action)) v.push_back(entry(p.action));
    }
  } else {
    // Also reached by scopes that name no entity to look up, such as `principal is T` or `action
    // in []`.
    unindexed_.push_back(idx);
  }
  policies_.push_back(PolicyEntry{std::move(id), std::move(p)});
  return true;
}

// The pointer is into policies_, so a later add may invalidate it.
const PolicyEntry* PolicySet::find(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &policies_[it->second];
}

void PolicySet::gather(const Index& index, Var v, unsigned known, EvalContext& cx,
                       std::vector<std::uint32_t>& out) const {
  if (index.empty()) return;
  const EntityUID& uid = cx.var(v).as_entity();
  // Found under the UID itself, every kind of constraint holds but `is T in`,
  // whose type is left to check; under an ancestor, `==` cannot hold.
  auto add = [&](const EntityUID& k, bool self) {
    const std::vector<std::uint32_t>* list = index.find(k);
    if (!list) return;
    for (std::uint32_t e : *list) {
      std::uint32_t i = e >> 2;
      switch (e & 3) {
        case kViaEq:
          if (self) out.push_back(i << kScopeBits | known);
          break;
        case kViaIsIn:
          out.push_back(i << kScopeBits);
          break;
        default:
          out.push_back(i << kScopeBits | known);
      }
    }
  };
  add(uid, true);
  if (const Entity* e = cx.request_entity(v))
    for (const auto& a : e->ancestors)
      if (!(a == uid)) add(a, false);
}

void PolicySet::candidates(EvalContext& cx, std::vector<std::uint32_t>& out) const {
  out.clear();
  for (std::uint32_t i : unindexed_) out.push_back(i << kScopeBits);
  gather(by_principal_, Var::Principal, CompiledPolicy::kKnownPrincipal, cx, out);
  gather(by_resource_, Var::Resource, CompiledPolicy::kKnownResource, cx, out);
  gather(by_action_, Var::Action, CompiledPolicy::kKnownAction, cx, out);
  // Sorting puts duplicates side by side for the merge and yields ascending policy indices, since
  // the index fills the high bits.
  std::sort(out.begin(), out.end());
  // A policy found more than once (an action list) keeps what each found.
  std::size_t n = 0;
  for (std::uint32_t c : out) {
    if (n && (out[n - 1] >> kScopeBits) == (c >> kScopeBits))
      out[n - 1] |= c;
    else
      out[n++] = c;
  }
  out.resize(n);
}

std::string PolicyError::display(const PolicySet& ps) const {
  return "error while evaluating policy `" + ps.policies()[policy].id + "`: " + message;
}

Response is_authorized(const PolicySet& ps, const Request& req, const Entities& entities) {
  Response resp;
  EvalContext cx(req, entities);
  thread_local std::vector<std::uint32_t> cands;  // reused: no allocation per request
  ps.candidates(cx, cands);
  thread_local std::vector<std::uint32_t> permits, forbids;
  permits.clear();
  forbids.clear();
  for (std::uint32_t c : cands) {
    const std::uint32_t i = c >> PolicySet::kScopeBits;
    const PolicyEntry& pe = ps.policies()[i];
    try {
      if (pe.compiled().applies(cx, c & ((1u << PolicySet::kScopeBits) - 1)))
        (pe.policy.effect == Effect::Forbid ? forbids : permits).push_back(i);
    } catch (const EvalError& e) {
      // A policy that errors counts neither way: a failing forbid does not block a permit.
      resp.errors.push_back(PolicyError{i, e.what()});
    }
  }
  // With both lists empty, resp keeps its defaults: deny, with no reason.
  if (!forbids.empty()) {
    resp.allow = false;
    resp.reason.assign(forbids.begin(), forbids.end());
  } else if (!permits.empty()) {
    resp.allow = true;
    resp.reason.assign(permits.begin(), permits.end());
  }
  return resp;
}

}  // namespace cedar
