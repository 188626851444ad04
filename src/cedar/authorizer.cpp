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
  auto idx = static_cast<std::uint32_t>(policies_.size());
  by_id_.emplace(id, idx);
  auto concrete = [](const ScopeConstraint& sc) {
    return (sc.op == ScopeConstraint::Op::Eq || sc.op == ScopeConstraint::Op::In ||
            sc.op == ScopeConstraint::Op::IsIn) &&
           !sc.slot && !sc.entities.empty();
  };
  if (concrete(p.principal)) {
    by_principal_[*p.principal.entities[0]].push_back(idx);
  } else if (concrete(p.resource)) {
    by_resource_[*p.resource.entities[0]].push_back(idx);
  } else if (concrete(p.action)) {
    for (const auto& a : p.action.entities) {
      auto& v = by_action_[*a];
      if (v.empty() || v.back() != idx) v.push_back(idx);
    }
  } else {
    unindexed_.push_back(idx);
  }
  policies_.push_back(PolicyEntry{std::move(id), std::move(p)});
  return true;
}

const PolicyEntry* PolicySet::find(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &policies_[it->second];
}

void PolicySet::candidates(const Request& req, const Entities& es, std::vector<std::uint32_t>& out) const {
  out.assign(unindexed_.begin(), unindexed_.end());
  auto gather = [&](const std::unordered_map<EntityUID, std::vector<std::uint32_t>, EntityUIDHash>& index,
                    const EntityUID& uid) {
    if (index.empty()) return;
    auto add = [&](const EntityUID& k) {
      auto it = index.find(k);
      if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(uid);
    if (const Entity* e = es.find(uid))
      for (const auto& a : e->ancestors)
        if (!(a == uid)) add(a);
  };
  gather(by_principal_, *req.principal);
  gather(by_resource_, *req.resource);
  gather(by_action_, *req.action);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::string PolicyError::display(const PolicySet& ps) const {
  return "error while evaluating policy `" + ps.policies()[policy].id + "`: " + message;
}

Response is_authorized(const PolicySet& ps, const Request& req, const Entities& entities) {
  Response resp;
  thread_local std::vector<std::uint32_t> cands;  // reused: no allocation per request
  ps.candidates(req, entities, cands);
  EvalContext cx(req, entities);
  thread_local std::vector<std::uint32_t> permits, forbids;
  permits.clear();
  forbids.clear();
  for (std::uint32_t i : cands) {
    const PolicyEntry& pe = ps.policies()[i];
    try {
      if (pe.compiled().applies(cx)) (pe.policy.effect == Effect::Forbid ? forbids : permits).push_back(i);
    } catch (const EvalError& e) {
      resp.errors.push_back(PolicyError{i, e.what()});
    }
  }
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
