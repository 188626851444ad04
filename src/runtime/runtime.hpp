// The one process-wide asynchronous runtime: an io_context run by one worker
// thread per core, plus a small pool for blocking work. Built on first use and
// never shut down: joining threads during interpreter shutdown deadlocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

// g++ 12 destroys a temporary with a non-trivial destructor (a lambda with
// captures, say) twice when it stands inside a co_await expression. Name such
// values first: `auto f = [x] {...}; co_await run_blocking(std::move(f));`.

namespace kestrel::runtime {

namespace asio = boost::asio;

template <class T = void>
using task = asio::awaitable<T>;

// The shared I/O context (built on first call).
asio::io_context& io();

// An executor of the shared I/O context.
asio::any_io_executor executor();

// The pool for blocking work (name resolution, file-system calls).
asio::thread_pool& blocking_pool();

// Logs an exception that escaped a detached task; never throws.
void report_escaped(std::exception_ptr e, const char* what) noexcept;

// Starts a detached task on the runtime. Exceptions that escape it are logged.
template <class Awaitable>
void spawn(Awaitable&& a) {
  asio::co_spawn(executor(), std::forward<Awaitable>(a), [](std::exception_ptr e) {
    if (e) report_escaped(e, "task");
  });
}

namespace detail {
template <class R>
task<R> call_on_pool(std::function<R()> fn) {
  co_return fn();
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor with
// fn's result (or its exception).
template <class F>
auto run_blocking(F fn) -> task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(blocking_pool().get_executor(), detail::call_on_pool<R>(std::function<R()>(std::move(fn))),
                        asio::use_awaitable);
}

}  // namespace kestrel::runtime
