// Driving runtime tasks from a test: run on the shared runtime and wait for
// the result, with a deadline so that a hang fails instead of blocking.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace kestrel::runtime::testing {

using namespace std::chrono_literals;

// Runs t on the shared runtime and returns its result (or rethrows). A task
// still running after the limit aborts the test binary: its frame may refer
// to the caller's locals.
template <class T>
T run(task<T> t, std::chrono::milliseconds limit = 20s) {
  auto f = asio::co_spawn(executor(), std::move(t), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "task still running after %lld ms\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return f.get();
}

inline task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A timer as a select arm: completes with its tag after d.
template <class Tag = int>
task<Tag> after(std::chrono::milliseconds d, Tag tag = {}) {
  co_await sleep_for(d);
  co_return tag;
}

// Resumes on the runtime through the queue of ready handlers.
inline task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace kestrel::runtime::testing
