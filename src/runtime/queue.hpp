// First-in first-out queue between tasks. Bounded (capacity N: send waits for
// room) or unbounded (push never waits). It closes for the receiver once the
// last sender handle is gone and it has drained; sends fail once the receiver
// is gone.
#pragma once

#include "runtime/condition.hpp"

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>

namespace kestrel::runtime {

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  Condition cond;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

enum class PushResult { ok, full, closed };

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { detach(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Never waits.
  PushResult try_push(T item) {
    if (!s_) return PushResult::closed;
    {
      std::lock_guard lock(s_->cond.mutex());
      if (s_->receiver_gone) return PushResult::closed;
      if (s_->items.size() >= s_->capacity) return PushResult::full;
      s_->items.push_back(std::move(item));
    }
    s_->cond.notify_all();
    return PushResult::ok;
  }

  // Waits for room; false when the receiver is gone. Cancellable.
  task<bool> send(T item) {
    auto s = s_;
    if (!s) co_return false;
    co_await s->cond.wait([&] { return s->receiver_gone || s->items.size() < s->capacity; });
    {
      std::lock_guard lock(s->cond.mutex());
      if (s->receiver_gone) co_return false;
      s->items.push_back(std::move(item));
    }
    s->cond.notify_all();
    co_return true;
  }

  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->cond.mutex());
    return s_->receiver_gone;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->cond.mutex());
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->cond.mutex());
      --s_->senders;
    }
    s_->cond.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  // The next item, or nullopt once every sender is gone and the queue is
  // empty. Cancellable without losing an item.
  task<std::optional<T>> recv() {
    auto s = s_;
    co_await s->cond.wait([&] { return !s->items.empty() || s->senders == 0; });
    std::optional<T> out;
    {
      std::lock_guard lock(s->cond.mutex());
      if (s->items.empty()) co_return std::nullopt;
      out.emplace(std::move(s->items.front()));
      s->items.pop_front();
    }
    s->cond.notify_all();
    co_return out;
  }

  // The next item when one is queued now; never waits.
  std::optional<T> try_recv() {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->cond.mutex());
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->cond.notify_all();
    return out;
  }

  // Moves everything queued now into out (never waits); false when closed
  // and empty.
  bool drain(std::deque<T>& out) {
    bool open;
    {
      std::lock_guard lock(s_->cond.mutex());
      open = s_->senders != 0 || !s_->items.empty();
      while (!s_->items.empty()) {
        out.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
      }
    }
    s_->cond.notify_all();
    return open;
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->cond.mutex());
      s_->receiver_gone = true;
    }
    s_->cond.notify_all();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace kestrel::runtime
