#include "cedar/entities.hpp"

namespace cedar {

bool same_entity(const Entity& a, const Entity& b) {
  if (!(*a.uid == *b.uid) || a.attributes() != b.attributes() || a.tags != b.tags) return false;
  UIDSet pa(a.parents.begin(), a.parents.end());
  UIDSet pb(b.parents.begin(), b.parents.end());
  return pa == pb;
}

bool Entities::add(Entity e, std::string& err) {
  EntityUID key = *e.uid;
  auto [it, inserted] = map_.try_emplace(std::move(key), std::move(e));
  if (!inserted) {
    err = "duplicate entity entry `" + e.uid->to_string() + "`";
    return false;
  }
  return true;
}

bool Entities::add(EntityUID uid, Entity e, std::string& err) {
  // Moved in place: e is left untouched when the UID is already present.
  auto [it, inserted] = map_.try_emplace(std::move(uid), std::move(e));
  if (!inserted) {
    err = "duplicate entity entry `" + it->first.to_string() + "`";
    return false;
  }
  // Owned by the store, which outlives every use of the entity.
  it->second.uid = EntityUIDPtr(EntityUIDPtr(), &it->first);
  return true;
}

bool Entities::compute_closure(std::string& err) {
  std::vector<const EntityUID*> stack;
  std::size_t links = 0;
  for (auto& [uid, ent] : map_) {
    ent.ancestors.clear();
    stack.clear();
    for (const auto& p : ent.parents) stack.push_back(&p);
    while (!stack.empty()) {
      const EntityUID* p = stack.back();
      stack.pop_back();
      if (!ent.ancestors.insert(*p).second) continue;
      if (++links > kMaxAncestorLinks) {
        err = "the entity hierarchy is too large: its transitive closure has more than " +
              std::to_string(kMaxAncestorLinks) + " links";
        return false;
      }
      if (const Entity* pe = find(*p))
        for (const auto& pp : pe->parents) stack.push_back(&pp);
    }
    if (ent.ancestors.count(uid)) {
      err = "input graph has a cycle containing vertex `" + uid.to_string() + "`";
      return false;
    }
  }
  return true;
}

}  // namespace cedar
