// Condition: the one waiting mechanism under every primitive of the runtime.
// State lives behind the condition's mutex; a waiter re-checks its predicate
// after each wake-up, so a cancelled wait loses nothing.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace kestrel::runtime {

class Condition {
 public:
  std::mutex& mutex() { return mutex_; }

  // Waits until pred() holds; pred runs with the mutex held. Cancellable.
  template <class Pred>
  task<void> wait(Pred pred);

  // Wakes every waiter. Call with or without the mutex held.
  void notify_all();

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    Channel channel;
  };

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

template <class Pred>
task<void> Condition::wait(Pred pred) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  {
    std::lock_guard lock(mutex_);
    if (pred()) co_return;
    me = std::make_shared<Waiter>(ex);
    pos = waiters_.insert(waiters_.end(), me);
  }
  struct Unlink {
    Condition* c;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
    ~Unlink() {
      std::lock_guard lock(c->mutex_);
      c->waiters_.erase(pos);
    }
  } unlink{this, pos};
  for (;;) {
    co_await me->channel.async_receive(asio::use_awaitable);
    std::lock_guard lock(mutex_);
    if (pred()) co_return;
  }
}

inline void Condition::notify_all() {
  std::lock_guard lock(mutex_);
  for (auto& w : waiters_) w->channel.try_send(boost::system::error_code{});
}

}  // namespace kestrel::runtime
