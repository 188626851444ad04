#include "runtime/select.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

namespace kestrel::runtime {
namespace {

using namespace testing;

// A bounded wait: the value when it comes in time; when the time runs out
// the wait is cancelled, and a queue receive cut short takes nothing.
TEST(Within, ValueInTimeElseNothingTaken) {
  auto value = run(within(after(1ms, 7), 10s));
  EXPECT_EQ(value, std::optional<int>(7));
  EXPECT_TRUE(run(within(sleep_for(1ms), 10s)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(within(after(10s, 7), 1ms)), std::nullopt);
  EXPECT_FALSE(run(within(sleep_for(10s), 1ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the slow wait was not cancelled";

  auto [tx, rx] = make_queue<int>(4);
  EXPECT_EQ(run(within(rx.recv(), 1ms)), std::nullopt);
  ASSERT_EQ(tx.try_push(5), PushResult::ok);
  EXPECT_EQ(run(within(rx.recv(), 10s)), std::optional<std::optional<int>>(5));
}

TEST(Select, FirstToFinishWins) {
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto a = run(select_random(after(1ms, std::string("fast")), after(10s, 0)));
    ASSERT_EQ(a.index(), 0u);
    EXPECT_EQ(std::get<0>(a), "fast");
    auto b = run(select_random(after(10s, 0), after(1ms, std::string("fast"))));
    ASSERT_EQ(b.index(), 1u);
    EXPECT_EQ(std::get<1>(b), "fast");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the slow timer was not cancelled";
  }
}

// Both sides are ready at once: one wins, chosen at random, and the other's
// item stays in its queue.
TEST(Select, BothReadyOneWinsTheOtherKeepsItsItemBothOrdersHappen) {
  int wins[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    auto [tx_a, rx_a] = make_queue<int>(4);
    auto [tx_b, rx_b] = make_queue<int>(4);
    tx_a.try_push(1);
    tx_b.try_push(2);
    auto r = run(select_random(rx_a.recv(), rx_b.recv()));
    ++wins[r.index()];
    std::deque<int> left_a, left_b;
    rx_a.drain(left_a);
    rx_b.drain(left_b);
    if (r.index() == 0) {
      ASSERT_EQ(std::get<0>(r), std::optional<int>(1));
      ASSERT_EQ(left_a.size(), 0u);
      ASSERT_EQ(left_b, std::deque<int>{2}) << "the loser's item was lost (round " << i << ")";
    } else {
      ASSERT_EQ(std::get<1>(r), std::optional<int>(2));
      ASSERT_EQ(left_a, std::deque<int>{1}) << "the loser's item was lost (round " << i << ")";
      ASSERT_EQ(left_b.size(), 0u);
    }
  }
  EXPECT_GT(wins[0], 40);
  EXPECT_GT(wins[1], 40);
}

// Two queues fed from other threads, drained by a loop that selects over
// both: every item arrives exactly once, in order per queue.
TEST(Select, LoopOverTwoQueuesLosesNothing) {
  constexpr int kItems = 3000;
  auto [tx_a, rx_a] = make_queue<int>(8);
  auto [tx_b, rx_b] = make_queue<int>(8);
  auto consume = [&]() -> task<std::pair<std::vector<int>, std::vector<int>>> {
    std::vector<int> a, b;
    bool a_open = true, b_open = true;
    while (a_open && b_open) {
      auto r = co_await select_random(rx_a.recv(), rx_b.recv());
      if (r.index() == 0) {
        if (auto v = std::get<0>(r))
          a.push_back(*v);
        else
          a_open = false;
      } else {
        if (auto v = std::get<1>(r))
          b.push_back(*v);
        else
          b_open = false;
      }
    }
    while (a_open)
      if (auto v = co_await rx_a.recv())
        a.push_back(*v);
      else
        a_open = false;
    while (b_open)
      if (auto v = co_await rx_b.recv())
        b.push_back(*v);
      else
        b_open = false;
    co_return std::pair{std::move(a), std::move(b)};
  };
  auto done = asio::co_spawn(executor(), consume(), asio::use_future);
  auto produce = [](QueueSender<int> tx) {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(run(tx.send(i)));
  };
  std::thread pa(produce, std::move(tx_a)), pb(produce, std::move(tx_b));
  pa.join();
  pb.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto [a, b] = done.get();
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kItems));
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(a[i], i);
    ASSERT_EQ(b[i], i);
  }
}

TEST(Select, ShutdownSignalAgainstAQueue) {
  auto [stop, stopped] = make_signal();
  auto [tx, rx] = make_queue<int>(4);
  auto waiting = asio::co_spawn(executor(), select_random(stopped.wait(), rx.recv()), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  std::thread([s = std::move(stop)]() mutable { s.send(Unit{}); }).join();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().index(), 0u);
  tx.try_push(5);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(5)) << "the abandoned receive took the item";
}

// An exception in one arm does not end the select while the other can
// still finish; when both fail, the error comes out.
TEST(Select, ErrorsInAnArm) {
  auto fail = []() -> task<int> {
    co_await yield();
    throw std::runtime_error("arm failed");
  };
  auto r = run(select_random(fail(), after(5ms, std::string("other"))));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "other");
  EXPECT_THROW(run(select_random(fail(), fail())), std::runtime_error);
}

// Cancelling the select itself cancels both arms and waits for them.
TEST(Select, CancellingTheSelectCancelsBothArms) {
  auto [tx, rx] = make_queue<int>(4);
  auto [never, waits] = make_oneshot<int>();
  auto outer = [&]() -> task<int> {
    auto r = co_await select_random(select_random(rx.recv(), waits.wait()), after(10ms, 0));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(run(outer()), 1);
  tx.try_push(9);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(9));
  EXPECT_TRUE(never.send(3));
  EXPECT_EQ(run(waits.wait()), std::optional<int>(3));
}

}  // namespace
}  // namespace kestrel::runtime
