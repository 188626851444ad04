// Waiting for the first of several events: the first to finish wins and
// the others are cancelled. Only cancellation-safe waits belong here
// (signals, queues, timers, accept), never a socket read.
//
// within() bounds one wait by a deadline. select_random() races two waits
// with neither given priority: both arms run on a strand of their own, so an arm's result and the claim
// that makes it the winner happen in one step, and the other arm is cancelled
// within that step. The runtime's waits re-check for cancellation under their
// lock before they take anything, so a queue receive that loses takes nothing.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <variant>

namespace kestrel::runtime {

// Waits for t, at most limit; when the time runs out first t is cancelled.
// Result: t's value, nullopt when the time ran out (for a task<void>, false).
template <class T>
task<std::optional<T>> within(task<T> t, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named first: the compiler destroys temporaries of a co_await twice.
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(t) || std::move(waited));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

inline task<bool> within(task<void> t, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(t) || std::move(waited));
  co_return outcome.index() == 0;
}

// True with probability one half; cheap and thread-local.
bool coin_flip();

namespace detail {

template <class A, class B>
class Race : public std::enable_shared_from_this<Race<A, B>> {
 public:
  using Result = std::variant<A, B>;

  explicit Race(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), done_(ex, 1) {}

  // Starts the arms on the strand, in the order given.
  void start(task<A> a, task<B> b, bool a_first) {
    asio::post(strand_, [self = this->shared_from_this(), a = std::move(a), b = std::move(b), a_first]() mutable {
      if (a_first) {
        self->template spawn<0>(std::move(a));
        self->template spawn<1>(std::move(b));
      } else {
        self->template spawn<1>(std::move(b));
        self->template spawn<0>(std::move(a));
      }
    });
  }

  // Cancels the arms still running; callable from any thread.
  void cancel(asio::cancellation_type type) {
    asio::dispatch(strand_, [self = this->shared_from_this(), type] {
      for (int i = 0; i < 2; ++i)
        if (self->running_[i]) self->signals_[i].emit(type);
    });
  }

  // Once both arms have ended: the winner's value, else the first error.
  task<Result> outcome() {
    auto self = this->shared_from_this();
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancelling the select cancels the arms, but it still waits for them:
    // their frames may refer to the caller's objects.
    if (state.slot().is_connected()) state.slot().assign([self](asio::cancellation_type type) { self->cancel(type); });
    bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    if (state.cancelled() != asio::cancellation_type::none) cancel(asio::cancellation_type::terminal);
    auto [ec] = co_await done_.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    (void)ec;
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (winner_) co_return std::move(*winner_);
    if (error_) std::rethrow_exception(error_);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  template <std::size_t I, class T>
  void spawn(task<T> t) {
    if (winner_) {
      // The other arm won before this one started: it never runs.
      finish<I, T>(std::nullopt, nullptr);
      return;
    }
    running_[I] = true;
    // The completion handler keeps the race, and with it the arm's
    // cancellation state, alive until the arm's coroutine is completely done.
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, arm<I, T>(self, std::move(t)),
                   asio::bind_cancellation_slot(signals_[I].slot(), [self](std::exception_ptr) {}));
  }

  template <std::size_t I, class T>
  static task<void> arm(std::shared_ptr<Race> self, task<T> t) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(t));
    } catch (...) {
      error = std::current_exception();
    }
    // Still in the step that produced the value: nothing else ran on the
    // strand in between.
    self->template finish<I, T>(std::move(value), error);
  }

  template <std::size_t I, class T>
  void finish(std::optional<T> value, std::exception_ptr error) {
    running_[I] = false;
    if (value && !winner_) {
      winner_.emplace(std::in_place_index<I>, std::move(*value));
      if (running_[1 - I]) signals_[1 - I].emit(asio::cancellation_type::terminal);
    } else if (error && !error_) {
      error_ = error;
    }
    if (--pending_ == 0) done_.try_send(boost::system::error_code{});
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
  // The rest is touched on the strand only (read by outcome() once done_
  // has fired).
  asio::cancellation_signal signals_[2];
  bool running_[2] = {false, false};
  int pending_ = 2;
  std::optional<Result> winner_;
  std::exception_ptr error_;
};

}  // namespace detail

// Waits for a or b, starting the one chosen at random first each time so
// that neither has priority. Result: index 0 for a, 1 for b, with the value.
// An arm that fails leaves the other to finish; when both fail, the first
// error is thrown.
template <class A, class B>
task<std::variant<A, B>> select_random(task<A> a, task<B> b) {
  auto race = std::make_shared<detail::Race<A, B>>(co_await asio::this_coro::executor);
  race->start(std::move(a), std::move(b), coin_flip());
  co_return co_await race->outcome();
}

}  // namespace kestrel::runtime
