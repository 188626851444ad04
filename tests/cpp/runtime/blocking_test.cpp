/*
 * Checks that run_blocking hands back a callable's result or exception to the awaiting coroutine,
 * which resumes on another thread than the callable used, and that long naps do not hold up the
 * runtime's timers.
 */
#include "runtime/runtime.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace kestrel::runtime {
namespace {

using namespace testing;

TEST(RunBlocking, ResultExceptionAndVoid) {
  auto body = []() -> task<void> {
    std::thread::id pool_thread;
    auto compute = [&pool_thread] {
      pool_thread = std::this_thread::get_id();
      return std::string("done");
    };
    EXPECT_EQ(co_await run_blocking(std::move(compute)), "done");
    EXPECT_NE(pool_thread, std::thread::id());
    EXPECT_NE(std::this_thread::get_id(), pool_thread) << "resumed on the blocking pool, not the runtime";

    auto fail = []() -> int { throw std::invalid_argument("bad input"); };
    bool caught = false;
    try {
      // The exception has to cross from the pool thread to this coroutine with its type and
      // message intact.
      co_await run_blocking(std::move(fail));
    } catch (const std::invalid_argument& e) {
      caught = std::string(e.what()) == "bad input";
    }
    EXPECT_TRUE(caught);

    int side = 0;
    auto effect = [&side] { side = 7; };
    co_await run_blocking(std::move(effect));
    EXPECT_EQ(side, 7);
  };
  run(body());
}

// Blocking work does not run on the network threads: with every pool thread
// asleep, the runtime still serves other tasks.
TEST(RunBlocking, RunsOffTheNetworkThreads) {
  std::atomic<int> sleeping{0};
  auto nap = [&sleeping] {
    ++sleeping;
    std::this_thread::sleep_for(600ms);
    --sleeping;
    return 0;
  };
  std::vector<std::future<int>> naps;
  for (int i = 0; i < 4; ++i) naps.push_back(asio::co_spawn(executor(), run_blocking(nap), asio::use_future));
  auto start = std::chrono::steady_clock::now();
  run(sleep_for(1ms));
  // A nap on a network thread could delay the 1 ms sleep towards 600 ms; 450 ms leaves room for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
  // Waiting here also keeps the captured counter alive until the naps have finished with it.
  for (auto& f : naps) EXPECT_EQ(f.get(), 0);
}

}  // namespace
}  // namespace kestrel::runtime
