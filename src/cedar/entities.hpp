// The entity store: entities with attributes, tags and the transitive closure
// of their parents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cedar/value.hpp"

namespace cedar {

using UIDSet = std::unordered_set<EntityUID, EntityUIDHash>;

// A set of UIDs in one sorted array: a handful of ancestors are found with
// a few comparisons of hashes, and building it allocates once.
class FlatUIDSet {
 public:
  // Takes any UIDs, duplicates allowed.
  void assign(std::vector<EntityUID> uids);
  bool contains(const EntityUID& u) const;
  std::size_t count(const EntityUID& u) const { return contains(u) ? 1 : 0; }
  std::size_t size() const { return v_.size(); }
  void clear() { v_.clear(); }
  std::vector<EntityUID>::const_iterator begin() const { return v_.begin(); }
  std::vector<EntityUID>::const_iterator end() const { return v_.end(); }

 private:
  std::vector<EntityUID> v_;  // by hash, then type and id
};

// Bound on the size of the transitive closure (all ancestors of all
// entities), so that a long parent chain cannot exhaust memory.
inline constexpr std::size_t kMaxAncestorLinks = 1000000;

struct Entity {
  // Attributes that are converted on first use: convert_attrs(attrs_source,
  // attrs) fills attrs when attributes() is first called. An entity whose
  // conversion is pending is read by one thread only.
  using ConvertAttrs = void (*)(const void* source, RecordData& out);

  EntityUIDPtr uid;
  mutable RecordData attrs;  // read through attributes()
  mutable ConvertAttrs convert_attrs = nullptr;
  const void* attrs_source = nullptr;
  RecordData tags;
  std::vector<EntityUID> parents;  // as given
  FlatUIDSet ancestors;            // all parents, transitively (filled by Entities::compute_closure)
  std::uint32_t closure_mark = 0;  // scratch of compute_closure

  const RecordData& attributes() const {
    if (convert_attrs) std::exchange(convert_attrs, nullptr)(attrs_source, attrs);
    return attrs;
  }
};

// Whether two entities hold the same UID, attributes, tags and parents (the
// parents compared as a set).
bool same_entity(const Entity& a, const Entity& b);

class Entities {
 public:
  Entities();
  // Entries and the store's own memory come first from buffer, which must
  // outlive the store and serve no other store meanwhile.
  Entities(void* buffer, std::size_t size);
  Entities(Entities&&) noexcept;
  Entities& operator=(Entities&&) noexcept;
  ~Entities();

  // Adds an entity; fails (message in err) when its UID is already present.
  bool add(Entity e, std::string& err);
  // The same for an entity without e.uid: it gets uid, which the store keeps
  // (e.uid then points into the store).
  bool add(EntityUID uid, Entity e, std::string& err);
  void reserve(std::size_t n);
  // Fills every entity's ancestors with the transitive closure of parents.
  // Parents that are not in the store still count as ancestors. Fails
  // (message in err) when the parent relation has a cycle or the closure
  // exceeds kMaxAncestorLinks.
  bool compute_closure(std::string& err);
  const Entity* find(const EntityUID& uid) const;
  std::size_t size() const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

}  // namespace cedar
