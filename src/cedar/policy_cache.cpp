/*
 * Finds a policy set by a hash of its sources, then compares the full texts, so a hash collision
 * costs a comparison but never returns another set's policies. get() takes the lock twice, for the
 * lookup and for the insertion, and builds in between without it. lru_ owns the entries, while
 * index_ holds iterators into it, which stay valid because splice moves list nodes without copying
 * them. The two must change together, under mutex_.
 */
#include "cedar/policy_cache.hpp"

#include <algorithm>

namespace cedar {
namespace {

std::size_t hash_of(const std::vector<PolicySource>& sources) {
  std::size_t h = sources.size();
  auto mix = [&h](std::string_view s) {
    h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= s.size() * 0x100000001b3ULL;
  };
  for (const auto& s : sources) {
    mix(s.id);
    mix(s.text);
  }
  return h;
}

bool same_sources(const std::vector<std::pair<std::string, std::string>>& kept,
                  const std::vector<PolicySource>& sources) {
  if (kept.size() != sources.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i].first != sources[i].id || kept[i].second != sources[i].text) return false;
  return true;
}

}  // namespace

// The table never grows: for 128 sets, max(1021, 4 * 128 + 1 = 513) gives 1021 slots. A later hash
// overwrites an older one in its slot, which only delays keeping a set.
PolicySetCache::PolicySetCache(std::size_t max_sets, std::size_t max_bytes)
    : max_sets_(max_sets), max_bytes_(max_bytes), seen_(std::max<std::size_t>(1021, 4 * max_sets + 1), 0) {}

PolicySetCache::Lru::iterator PolicySetCache::find(std::size_t hash, const std::vector<PolicySource>& sources) {
  auto [from, to] = index_.equal_range(hash);
  for (auto it = from; it != to; ++it)
    if (same_sources(it->second->sources, sources)) return it->second;
  return lru_.end();
}

std::shared_ptr<const PolicySet> PolicySetCache::get(const std::vector<PolicySource>& sources,
                                                     const std::function<PolicySet()>& build) {
  const std::size_t hash = hash_of(sources);
  std::size_t bytes = 0;
  for (const auto& s : sources) bytes += s.id.size() + s.text.size();
  bool keep = false;
  if (bytes <= max_bytes_ && max_sets_ > 0) {
    std::lock_guard lock(mutex_);
    if (auto it = find(hash, sources); it != lru_.end()) {
      lru_.splice(lru_.begin(), lru_, it);
      return it->set;
    }
    // A hash seen before (rarely another set's) marks a set asked for again.
    std::size_t& slot = seen_[hash % seen_.size()];
    keep = slot == hash;
    slot = hash;
  }
  auto set = std::make_shared<const PolicySet>(build());
  if (!keep) return set;

  Entry e{hash, {}, bytes, set};
  e.sources.reserve(sources.size());
  // Copied into owned strings, since a PolicySource only views the caller's text.
  for (const auto& s : sources) e.sources.emplace_back(s.id, s.text);
  Lru dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  // Another thread may have built the same set meanwhile: keep one.
  if (auto it = find(hash, sources); it != lru_.end()) {
    lru_.splice(lru_.begin(), lru_, it);
    return it->set;
  }
  lru_.push_front(std::move(e));
  index_.emplace(hash, lru_.begin());
  bytes_ += bytes;
  // The new entry fits both limits by itself, as keep is set only after bytes <= max_bytes_ and
  // max_sets_ > 0 held, so the loop ends before it would evict the front.
  while (lru_.size() > max_sets_ || bytes_ > max_bytes_) {
    auto last = std::prev(lru_.end());
    auto [from, to] = index_.equal_range(last->hash);
    for (auto it = from; it != to; ++it)
      if (it->second == last) {
        index_.erase(it);
        break;
      }
    bytes_ -= last->bytes;
    dropped.splice(dropped.end(), lru_, last);
  }
  return set;
}

std::size_t PolicySetCache::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

PolicySetCache& policy_set_cache() {
  // Never destroyed: a thread may still authorize while the process exits.
  static PolicySetCache& cache = *new PolicySetCache(128, std::size_t(4) << 20);
  return cache;
}

}  // namespace cedar
