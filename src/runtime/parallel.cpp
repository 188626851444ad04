/*
 * Splits an index range into slices, posts all but the first to the runtime's executor, runs the
 * first on the caller and then waits for a shared counter to reach zero. The counter and the body
 * sit behind shared pointers, because a posted step still notifies after its decrement, when the
 * waiting task may already have finished.
 */
#include "runtime/parallel.hpp"

#include <algorithm>
#include <memory>

namespace kestrel::runtime {

task<void> parallel_for(std::size_t n, std::size_t parts, std::size_t min_slice,
                        std::function<void(std::size_t, std::size_t)> body) {
  // With n 10, parts 4 and min_slice 3 this gives 3 parts; n below min_slice gives 0, raised to 1.
  parts = std::max<std::size_t>(1, std::min(parts, n / std::max<std::size_t>(1, min_slice)));
  if (parts <= 1) {
    if (n) body(0, n);
    co_return;
  }
  struct Join {
    Condition cond;
    std::size_t left;  // guarded by cond.mutex()
  };
  auto join = std::make_shared<Join>();
  join->left = parts - 1;
  auto shared_body = std::make_shared<std::function<void(std::size_t, std::size_t)>>(std::move(body));
  // Rounded up so that the slices cover n. For n 5 in 4 parts a slice is 2 and the last one is
  // empty: its step skips the body but still counts down.
  std::size_t slice = (n + parts - 1) / parts;
  for (std::size_t p = 1; p < parts; ++p) {
    std::size_t begin = std::min(n, p * slice), end = std::min(n, begin + slice);
    auto step = [join, shared_body, begin, end] {
      if (begin < end) (*shared_body)(begin, end);
      {
        std::lock_guard lock(join->cond.mutex());
        --join->left;
      }
      join->cond.notify_all();
    };
    asio::post(executor(), std::move(step));
  }
  (*shared_body)(0, std::min(n, slice));
  co_await join->cond.wait([&join] { return join->left == 0; });
}

}  // namespace kestrel::runtime
