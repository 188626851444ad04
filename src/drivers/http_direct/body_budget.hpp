// The bytes of request bodies a server holds at once, over all of its
// connections: a body that does not fit waits for room instead of being
// allocated, so many large requests at once cannot exhaust memory.
#pragma once

#include "runtime/condition.hpp"

#include <cstdint>
#include <memory>

namespace kestrel::http_direct {

// 256 MiB: four bodies of the largest size at once.
inline constexpr std::uint64_t kBodyBudgetBytes = 256ull * 1024 * 1024;

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // Waits until n more bytes fit (n is cut to the capacity). Cancellable: a
  // cancelled wait takes nothing.
  runtime::task<void> take(std::uint64_t n);
  // Takes n bytes when they fit now; never waits.
  bool try_take(std::uint64_t n);
  void give_back(std::uint64_t n);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held();

 private:
  const std::uint64_t capacity_;
  runtime::Condition room_;
  std::uint64_t held_ = 0;  // guarded by room_'s mutex
};

// Bytes taken from a budget, given back when the hold goes.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(BodyHold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyHold& operator=(BodyHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyHold() { release(); }

  // Holds at least n bytes, waiting for room as needed.
  runtime::task<void> grow_to(std::uint64_t n);
  // grow_to without waiting: whether the hold now has n bytes.
  bool try_grow_to(std::uint64_t n);
  std::uint64_t bytes() const { return bytes_; }
  void release();

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kestrel::http_direct
