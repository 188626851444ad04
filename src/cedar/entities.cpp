#include "cedar/entities.hpp"

#include <algorithm>
#include <memory_resource>

namespace cedar {
namespace {

bool uid_less(const EntityUID& a, const EntityUID& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  if (int c = a.type.compare(b.type)) return c < 0;
  return a.id < b.id;
}

}  // namespace

void FlatUIDSet::assign(std::vector<EntityUID> uids) {
  std::sort(uids.begin(), uids.end(), uid_less);
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  v_ = std::move(uids);
}

bool FlatUIDSet::contains(const EntityUID& u) const {
  // Few ancestors are the rule: a scan of hashes beats halving.
  if (v_.size() <= 8) {
    for (const auto& x : v_)
      if (x == u) return true;
    return false;
  }
  auto it =
      std::lower_bound(v_.begin(), v_.end(), u.hash, [](const EntityUID& x, std::size_t h) { return x.hash < h; });
  for (; it != v_.end() && it->hash == u.hash; ++it)
    if (*it == u) return true;
  return false;
}

bool same_entity(const Entity& a, const Entity& b) {
  if (!(*a.uid == *b.uid) || a.attributes() != b.attributes() || a.tags != b.tags) return false;
  UIDSet pa(a.parents.begin(), a.parents.end());
  UIDSet pb(b.parents.begin(), b.parents.end());
  return pa == pb;
}

// The entries' nodes come from one arena, given back all at once.
struct Entities::Store {
  Store() = default;
  Store(void* buffer, std::size_t size) : arena(buffer, size) {}
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::unordered_map<EntityUID, Entity, EntityUIDHash> map{&arena};
};

Entities::Entities() : store_(std::make_unique<Store>()) {}
Entities::Entities(void* buffer, std::size_t size) : store_(std::make_unique<Store>(buffer, size)) {}
Entities::Entities(Entities&&) noexcept = default;
Entities& Entities::operator=(Entities&&) noexcept = default;
Entities::~Entities() = default;

void Entities::reserve(std::size_t n) { store_->map.reserve(n); }

const Entity* Entities::find(const EntityUID& uid) const {
  if (!store_) return nullptr;
  auto it = store_->map.find(uid);
  return it == store_->map.end() ? nullptr : &it->second;
}

std::size_t Entities::size() const { return store_ ? store_->map.size() : 0; }

bool Entities::add(Entity e, std::string& err) {
  EntityUID key = *e.uid;
  auto [it, inserted] = store_->map.try_emplace(std::move(key), std::move(e));
  if (!inserted) {
    err = "duplicate entity entry `" + e.uid->to_string() + "`";
    return false;
  }
  return true;
}

bool Entities::add(EntityUID uid, Entity e, std::string& err) {
  // Moved in place: e is left untouched when the UID is already present.
  auto [it, inserted] = store_->map.try_emplace(std::move(uid), std::move(e));
  if (!inserted) {
    err = "duplicate entity entry `" + it->first.to_string() + "`";
    return false;
  }
  // Owned by the store, which outlives every use of the entity.
  it->second.uid = EntityUIDPtr(EntityUIDPtr(), &it->first);
  return true;
}

bool Entities::compute_closure(std::string& err) {
  // Each entity's ancestors are walked depth first; an entity of the store is
  // entered once per walk (marked with the walk's number), a parent outside
  // the store is a leaf and may be met more than once.
  std::vector<const EntityUID*> stack;
  std::vector<EntityUID> found;
  std::size_t links = 0;
  std::uint32_t walk = 0;
  auto& map = store_->map;
  for (auto& [uid, ent] : map) ent.closure_mark = 0;
  for (auto& [uid, ent] : map) {
    ++walk;
    ent.ancestors.clear();
    found.clear();
    stack.clear();
    for (const auto& p : ent.parents) stack.push_back(&p);
    while (!stack.empty()) {
      const EntityUID* p = stack.back();
      stack.pop_back();
      auto it = map.find(*p);
      if (it == map.end()) {
        found.push_back(*p);
        continue;
      }
      Entity& pe = it->second;
      if (pe.closure_mark == walk) continue;
      pe.closure_mark = walk;
      found.push_back(*p);
      for (const auto& pp : pe.parents) stack.push_back(&pp);
    }
    ent.ancestors.assign(std::move(found));
    links += ent.ancestors.size();
    if (links > kMaxAncestorLinks) {
      err = "the entity hierarchy is too large: its transitive closure has more than " +
            std::to_string(kMaxAncestorLinks) + " links";
      return false;
    }
    if (ent.ancestors.contains(uid)) {
      err = "input graph has a cycle containing vertex `" + uid.to_string() + "`";
      return false;
    }
  }
  return true;
}

}  // namespace cedar
