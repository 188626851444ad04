// A bounded cache of the policy sets built from policy texts, shared by every
// thread: a caller that sends the same policies again and again has them
// parsed and compiled once.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cedar/authorizer.hpp"

namespace cedar {

// One policy entry of a request: its id and its text.
struct PolicySource {
  std::string_view id;
  std::string_view text;
};

class PolicySetCache {
 public:
  // Keeps at most max_sets sets whose texts and ids add up to at most
  // max_bytes; the least recently used go first. A set larger than max_bytes
  // is built every time. A set is kept from the second time it is asked for,
  // so that policies sent once each cost no more than building them.
  PolicySetCache(std::size_t max_sets, std::size_t max_bytes);

  // The set built from exactly these entries, in this order: the cached one,
  // or build()'s, which is kept. What build throws passes through, and
  // nothing is kept then. Safe to call from many threads at once; build runs
  // without the cache's lock.
  std::shared_ptr<const PolicySet> get(const std::vector<PolicySource>& sources,
                                       const std::function<PolicySet()>& build);

  std::size_t size() const;

 private:
  struct Entry {
    std::size_t hash;
    std::vector<std::pair<std::string, std::string>> sources;
    std::size_t bytes;
    std::shared_ptr<const PolicySet> set;
  };
  using Lru = std::list<Entry>;  // most recently used first

  Lru::iterator find(std::size_t hash, const std::vector<PolicySource>& sources);  // lock held

  const std::size_t max_sets_, max_bytes_;
  mutable std::mutex mutex_;
  Lru lru_;                                                    // guarded by mutex_
  std::unordered_multimap<std::size_t, Lru::iterator> index_;  // guarded by mutex_
  std::size_t bytes_ = 0;                                      // guarded by mutex_
  std::vector<std::size_t> seen_;                              // hashes of sets asked for, by hash; guarded by mutex_
};

// The process-wide cache of authorize_request.
PolicySetCache& policy_set_cache();

}  // namespace cedar
