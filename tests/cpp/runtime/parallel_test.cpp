/*
 * Runs parallel_for over several combinations of size, parts and minimum slice, counting visits
 * per index and recording the threads that ran slices.
 */
#include "runtime/parallel.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrel::runtime {
namespace {

using namespace testing;

// Every index is visited exactly once whatever the split, and a large enough
// loop runs on more than one thread.
TEST(ParallelFor, VisitsEveryIndexOnceAcrossThreads) {
  // Includes an empty range, fewer indices than parts (7 against 8) and an uneven split (33 over
  // 4).
  struct Case {
    std::size_t n, parts, min_slice;
  } cases[] = {{0, 8, 4}, {1, 8, 4}, {7, 8, 4}, {100, 8, 12}, {1000, 15, 1}, {33, 4, 8}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> hits(c.n);
    std::mutex m;
    std::set<std::thread::id> threads;
    auto body = [&]() -> task<void> {
      std::function<void(std::size_t, std::size_t)> slice = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++hits[i];
        // Keeps the thread busy for a moment, so that one fast thread is unlikely to run all the
        // slices before another picks one up.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      };
      co_await parallel_for(c.n, c.parts, c.min_slice, std::move(slice));
    };
    run(body());
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(hits[i].load(), 1) << "n=" << c.n << " i=" << i;
    if (c.n >= 100) {
      EXPECT_GT(threads.size(), 1u) << "n=" << c.n;
    }
  }
}

}  // namespace
}  // namespace kestrel::runtime
