// The entity store: entities with attributes, tags and the transitive closure
// of their parents.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cedar/value.hpp"

namespace cedar {

using UIDSet = std::unordered_set<EntityUID, EntityUIDHash>;

// Bound on the size of the transitive closure (all ancestors of all
// entities), so that a long parent chain cannot exhaust memory.
inline constexpr std::size_t kMaxAncestorLinks = 1000000;

struct Entity {
  EntityUIDPtr uid;
  RecordData attrs;
  RecordData tags;
  std::vector<EntityUID> parents;  // as given
  UIDSet ancestors;                // all parents, transitively (filled by Entities::compute_closure)
};

// Whether two entities hold the same UID, attributes, tags and parents (the
// parents compared as a set).
bool same_entity(const Entity& a, const Entity& b);

class Entities {
 public:
  // Adds an entity; fails (message in err) when its UID is already present.
  bool add(Entity e, std::string& err);
  // Fills every entity's ancestors with the transitive closure of parents.
  // Parents that are not in the store still count as ancestors. Fails
  // (message in err) when the parent relation has a cycle or the closure
  // exceeds kMaxAncestorLinks.
  bool compute_closure(std::string& err);
  const Entity* find(const EntityUID& uid) const {
    auto it = map_.find(uid);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<EntityUID, Entity, EntityUIDHash> map_;
};

}  // namespace cedar
