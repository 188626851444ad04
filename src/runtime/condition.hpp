// Condition: the one waiting mechanism under every primitive of the runtime.
// State lives behind the condition's mutex; a waiter re-checks its predicate
// after each wake-up, so a cancelled wait loses nothing.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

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
    bool cancelled = false;  // guarded by the condition's mutex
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
  // Cancellation is recorded under the mutex, and a wake-up checks it before
  // the predicate: a wait cancelled while its wake-up was on the way takes
  // nothing.
  auto state = co_await asio::this_coro::cancellation_state;
  // The handler must not outlive this wait, whichever way it ends.
  struct Disarm {
    asio::cancellation_slot slot;
    ~Disarm() {
      if (slot.is_connected()) slot.clear();
    }
  } disarm{state.slot()};
  for (;;) {
    if (disarm.slot.is_connected()) {
      disarm.slot.assign([this, me](asio::cancellation_type) {
        std::lock_guard lock(mutex_);
        me->cancelled = true;
        me->channel.try_send(boost::system::error_code{});
      });
    }
    co_await me->channel.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (me->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (pred()) co_return;
  }
}

inline void Condition::notify_all() {
  std::lock_guard lock(mutex_);
  for (auto& w : waiters_) w->channel.try_send(boost::system::error_code{});
}

}  // namespace kestrel::runtime
