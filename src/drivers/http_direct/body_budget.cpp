/*
 * Counts request-body bytes against one capacity that many holds share. A BodyHold works out how
 * many bytes it still lacks, takes just those from its BodyBudget, and on release returns its
 * whole count and wakes the waiters in take.
 */
#include "drivers/http_direct/body_budget.hpp"

#include <algorithm>

namespace kestrel::http_direct {

runtime::task<void> BodyBudget::take(std::uint64_t n) {
  // Without the cut, a request above the capacity would wait forever.
  n = std::min(n, capacity_);
  co_await room_.wait([&] {
    if (held_ + n > capacity_) return false;
    held_ += n;
    return true;
  });
}

bool BodyBudget::try_take(std::uint64_t n) {
  n = std::min(n, capacity_);
  std::lock_guard lock(room_.mutex());
  if (held_ + n > capacity_) return false;
  held_ += n;
  return true;
}

void BodyBudget::give_back(std::uint64_t n) {
  {
    std::lock_guard lock(room_.mutex());
    // The cut keeps the unsigned count from wrapping below zero.
    held_ -= std::min(n, held_);
  }
  room_.notify_all();
}

std::uint64_t BodyBudget::held() {
  std::lock_guard lock(room_.mutex());
  return held_;
}

namespace {
// What a hold of have bytes still needs for n; never past the whole budget,
// so a lone body always fits.
std::uint64_t missing(std::uint64_t have, std::uint64_t n, std::uint64_t capacity) {
  // With capacity 256, have 100 and n 300, n becomes 256 and 156 is missing.
  n = std::min(n, capacity);
  return n > have ? n - have : 0;
}
}  // namespace

runtime::task<void> BodyHold::grow_to(std::uint64_t n) {
  if (!budget_) co_return;
  std::uint64_t more = missing(bytes_, n, budget_->capacity());
  if (more == 0) co_return;
  co_await budget_->take(more);
  // Counted only after take returns, so a cancelled wait leaves nothing to give back.
  bytes_ += more;
}

bool BodyHold::try_grow_to(std::uint64_t n) {
  if (!budget_) return true;
  std::uint64_t more = missing(bytes_, n, budget_->capacity());
  if (more == 0) return true;
  if (!budget_->try_take(more)) return false;
  bytes_ += more;
  return true;
}

void BodyHold::release() {
  if (budget_ && bytes_) budget_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace kestrel::http_direct
