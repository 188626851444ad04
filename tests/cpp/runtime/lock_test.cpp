/*
 * Exercises AsyncRwLock and AsyncMutex from coroutines on the shared runtime and through direct
 * try calls on the test thread. The stress tests suspend while holding a guard, which gives other
 * tasks the chance to break in, and compare counters afterwards. Guards carry ownership: the lock
 * is given back when a guard is released or destroyed, so their scopes set the order of events.
 * The later tests cover how a waiting writer holds off readers and what a cancelled wait leaves
 * behind.
 */
#include "runtime/async_lock.hpp"
#include "runtime/select.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kestrel::runtime {
namespace {

using namespace testing;

// Tasks on every runtime thread take the lock and suspend while holding it;
// holders are counted to catch any overlap a plain counter would miss.
TEST(AsyncLock, WritersExcludeEveryoneReadersShare) {
  constexpr int kTasks = 24, kRounds = 200;
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, max_readers{0};
  std::atomic<bool> overlap{false};
  long plain_counter = 0;  // written under the write lock only
  auto writer = [&]() -> task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto g = co_await lock.write();
      // A writer announces itself before looking for readers, and a reader does the same in
      // reverse, so if they overlap at least one of them sees the other.
      if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
      // The read and the write straddle a suspension, so overlapping writers would lose updates:
      // two that both read 5 would both store 6.
      long seen = plain_counter;
      co_await yield();
      plain_counter = seen + 1;
      // Must come before g is destroyed at the end of the round; otherwise the next holder could
      // see a stale count and report a false overlap.
      writers.fetch_sub(1);
    }
  };
  auto reader = [&]() -> task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto g = co_await lock.read();
      int now = readers.fetch_add(1) + 1;
      if (writers.load() != 0) overlap = true;
      int prev = max_readers.load();
      // Raises the maximum without a lock. A failed exchange reloads prev, and the loop ends once
      // prev is at least now.
      while (now > prev && !max_readers.compare_exchange_weak(prev, now)) {
      }
      co_await yield();
      readers.fetch_sub(1);
    }
  };
  // The coroutines reach their captures through the named lambdas, which therefore have to outlive
  // the tasks collected here.
  std::vector<std::future<void>> all;
  for (int i = 0; i < kTasks; ++i)
    all.push_back(asio::co_spawn(executor(), i % 3 == 0 ? writer() : reader(), asio::use_future));
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  EXPECT_FALSE(overlap);
  // Of 24 tasks, 8 are writers (i % 3 == 0), so 8 * 200 = 1600 increments are expected.
  EXPECT_EQ(plain_counter, static_cast<long>(kTasks / 3) * kRounds);
  EXPECT_GT(max_readers, 1) << "readers never shared the lock";
}

TEST(AsyncLock, MutexExcludes) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;
  auto worker = [&]() -> task<void> {
    for (int i = 0; i < 300; ++i) {
      auto g = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      long seen = counter;
      co_await yield();
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < 16; ++i) all.push_back(asio::co_spawn(executor(), worker(), asio::use_future));
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 300);
}

TEST(AsyncLock, TryNeverWaits) {
  AsyncRwLock lock;
  {
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_write());
    EXPECT_FALSE(lock.try_read());
  }
  {
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());
    // Releasing one of two readers is not enough; r2 still keeps writers out.
    r1.release();
    EXPECT_FALSE(lock.try_write());
  }
  // The temporary guard dies at the end of this statement, leaving the lock free for the next
  // step.
  EXPECT_TRUE(lock.try_write());

  // A waiting writer keeps new readers out, try_read included.
  auto r = lock.try_read();
  // The lambda object is gone after this statement while the coroutine lives on, so the lock is
  // passed as a parameter instead of being captured.
  auto pending = asio::co_spawn(
      executor(), [](AsyncRwLock& l) -> task<bool> { co_return bool(co_await l.write()); }(lock), asio::use_future);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(lock.try_read());
  r.release();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get());

  AsyncMutex m;
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g.release();
  EXPECT_TRUE(m.try_lock());
}

// A steady stream of overlapping readers never leaves the lock free; a writer
// must still get in, and soon.
TEST(AsyncLock, WriterIsNotStarvedByAStreamOfReaders) {
  AsyncRwLock lock;
  std::atomic<bool> writer_done{false};
  std::atomic<int> reads_after_writer_asked{0};
  std::atomic<bool> writer_asked{false};
  auto reader = [&]() -> task<void> {
    // Bounds the stream, so a starved writer gets in after about 5s and fails the 2s check below
    // instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!writer_done && std::chrono::steady_clock::now() < deadline) {
      auto g = co_await lock.read();
      if (writer_asked && !writer_done) ++reads_after_writer_asked;
      co_await sleep_for(1ms);
    }
  };
  std::vector<std::future<void>> readers;
  for (int i = 0; i < 12; ++i) readers.push_back(asio::co_spawn(executor(), reader(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  auto write_once = [&]() -> task<void> {
    writer_asked = true;
    auto g = co_await lock.write();
    // Set while the write lock is still held, so readers admitted afterwards are not counted.
    writer_done = true;
  };
  run(write_once());
  auto waited = std::chrono::steady_clock::now() - start;
  for (auto& f : readers) f.get();
  EXPECT_LT(waited, 2s) << "the writer waited behind the readers";
  // Readers already inside finish; at most one more round each slips in
  // between the writer's request and its turn.
  EXPECT_LE(reads_after_writer_asked, 24);
}

TEST(AsyncLock, CancelledLockWaitsLeaveNoTrace) {
  AsyncRwLock lock;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  // Index 1 means the timer won and the lock wait was cancelled.
  EXPECT_EQ(run(select_random(lock.write(), after(5ms, 0))).index(), 1u);
  EXPECT_EQ(run(select_random(lock.read(), after(5ms, 0))).index(), 1u);
  held.release();
  // The abandoned writer no longer counts as waiting, and nobody holds the lock.
  EXPECT_TRUE(lock.try_read());
  EXPECT_TRUE(lock.try_write());

  AsyncMutex m;
  auto g = m.try_lock();
  EXPECT_EQ(run(select_random(m.lock(), after(5ms, 0))).index(), 1u);
  g.release();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace kestrel::runtime
