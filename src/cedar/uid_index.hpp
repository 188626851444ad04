// Entity UIDs mapped to lists of numbers, in one open-addressed table: a
// lookup is a masked hash, a probe or two and one UID comparison on a hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cedar/ast.hpp"

namespace cedar {

class UIDIndex {
 public:
  // The list under k, made empty on first use. The reference holds until
  // the next call.
  std::vector<std::uint32_t>& operator[](const EntityUID& k) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[probe(k)];
    if (!s.used) {
      s.key = k;
      s.used = true;
      ++used_;
    }
    return s.list;
  }

  // The list under k, or nullptr.
  const std::vector<std::uint32_t>* find(const EntityUID& k) const {
    if (used_ == 0) return nullptr;
    const Slot& s = slots_[probe(k)];
    return s.used ? &s.list : nullptr;
  }

  bool empty() const { return used_ == 0; }

 private:
  struct Slot {
    EntityUID key;
    std::vector<std::uint32_t> list;
    bool used = false;
  };

  // The slot holding k, or the free one where it would go.
  std::size_t probe(const EntityUID& k) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = k.hash & mask;
    while (slots_[i].used && !(slots_[i].key == k)) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    for (Slot& s : old)
      if (s.used) {
        slots_[probe(s.key)] = std::move(s);
      }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half used
  std::size_t used_ = 0;
};

}  // namespace cedar
