// One-shot signal / reply slot. The receiver sees the value, or "closed" once
// the sender is gone unanswered. A sender whose receiver is gone drops its
// answer silently.
#pragma once

#include "runtime/condition.hpp"

#include <optional>

namespace kestrel::runtime {

namespace detail {
template <class T>
struct OneshotState {
  Condition cond;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Answers once; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    bool delivered;
    {
      std::lock_guard lock(s->cond.mutex());
      delivered = !s->receiver_gone;
      if (delivered) s->value = std::move(value);
      s->sender_gone = true;
    }
    s->cond.notify_all();
    return delivered;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->cond.mutex());
      s_->sender_gone = true;
    }
    s_->cond.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->cond.mutex());
    s_->receiver_gone = true;
  }

  // The answer, or nullopt when the sender went away unanswered. Cancellable;
  // may be awaited again after a cancellation.
  task<std::optional<T>> wait() {
    auto s = s_;
    co_await s->cond.wait([&] { return s->value.has_value() || s->sender_gone; });
    std::lock_guard lock(s->cond.mutex());
    co_return s->value;
  }

  // True once answered or closed.
  bool ready() const {
    std::lock_guard lock(s_->cond.mutex());
    return s_->value.has_value() || s_->sender_gone;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// A value-less signal: fired by send(), also "fired" when the sender is dropped.
struct Unit {};
using SignalSender = OneshotSender<Unit>;
using SignalReceiver = OneshotReceiver<Unit>;
inline std::pair<SignalSender, SignalReceiver> make_signal() { return make_oneshot<Unit>(); }

}  // namespace kestrel::runtime
