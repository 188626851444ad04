// Waiting on two events at once: the first to finish wins and the other is
// cancelled. Only cancellation-safe waits belong here (signals, queues,
// timers, accept), never a socket read.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>
#include <variant>

namespace kestrel::runtime {

// True with probability one half; cheap and thread-local.
bool coin_flip();

// Waits for a or b, starting the check at one chosen at random each time so
// that neither has priority. Result: index 0 for a, 1 for b, with the value.
template <class A, class B>
task<std::variant<A, B>> select_random(task<A> a, task<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (coin_flip()) {
    auto r = co_await (std::move(a) || std::move(b));
    if (r.index() == 0) co_return std::variant<A, B>(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return std::variant<A, B>(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await (std::move(b) || std::move(a));
  if (r.index() == 0) co_return std::variant<A, B>(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return std::variant<A, B>(std::in_place_index<0>, std::move(std::get<1>(r)));
}

}  // namespace kestrel::runtime
