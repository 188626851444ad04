#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kestrel::runtime {
namespace {

using namespace testing;

struct Item {
  int producer;
  int seq;
};

// Several producers on threads of their own, one consumer on the runtime
// (taking with try_recv and recv): every item arrives once, in order per
// producer, and the queue ends when the last producer's sender goes.
TEST(Queue, ManyProducersFifoPerProducerAndEndAfterTheLastSender) {
  constexpr int kProducers = 8, kItems = 1000;
  for (std::size_t capacity : {std::size_t{4}, std::numeric_limits<std::size_t>::max()}) {
    auto [tx, rx] = make_queue<Item>(capacity);
    auto consume = [&rx]() -> task<std::vector<std::vector<int>>> {
      std::vector<std::vector<int>> seen(kProducers);
      for (;;) {
        // What is queued now is taken without waiting; room it frees lets a
        // waiting sender go on.
        auto item = rx.try_recv();
        if (!item) item = co_await rx.recv();
        if (!item) break;
        seen[item->producer].push_back(item->seq);
      }
      co_return seen;
    };
    auto done = asio::co_spawn(executor(), consume(), asio::use_future);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, sender = tx]() mutable {
        for (int i = 0; i < kItems; ++i) {
          // Alternate the waiting send and try_push so both paths see contention.
          if (i % 2 == 0) {
            ASSERT_TRUE(run(sender.send(Item{p, i})));
          } else {
            PushResult r;
            while ((r = sender.try_push(Item{p, i})) == PushResult::full) std::this_thread::yield();
            ASSERT_EQ(r, PushResult::ok);
          }
        }
      });
    }
    { auto last_handle_here = std::move(tx); }
    for (auto& t : producers) t.join();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto seen = done.get();
    for (int p = 0; p < kProducers; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kItems)) << "producer " << p;
      for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

TEST(Queue, BoundedSendWaitsForRoom) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(tx.try_push(1), PushResult::ok);
  EXPECT_EQ(tx.try_push(2), PushResult::ok);
  EXPECT_EQ(tx.try_push(3), PushResult::full);
  std::atomic<bool> sent{false};
  auto send_third = [&, s = tx]() mutable -> task<bool> {
    bool ok = co_await s.send(3);
    sent = true;
    co_return ok;
  };
  auto third = asio::co_spawn(executor(), send_third(), asio::use_future);
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(sent);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(run(rx.recv()), std::optional<int>(2));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(3));
}

TEST(Queue, ClosesOnlyWhenTheLastOfSeveralSendersGoes) {
  auto [tx, rx] = make_queue<int>(8);
  auto tx2 = tx;
  auto tx3 = tx2;
  ASSERT_EQ(tx3.try_push(7), PushResult::ok);
  { auto a = std::move(tx), b = std::move(tx3); }
  EXPECT_EQ(run(rx.recv()), std::optional<int>(7));
  // One sender is left: a receive waits rather than ending.
  auto waited = run(select_random(rx.recv(), after(20ms, 0)));
  EXPECT_EQ(waited.index(), 1u);
  ASSERT_EQ(tx2.try_push(8), PushResult::ok);
  std::thread([t = std::move(tx2)]() mutable { auto gone = std::move(t); }).join();
  EXPECT_EQ(run(rx.recv()), std::optional<int>(8)) << "queued items outlive the senders";
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST(Queue, DrainTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = make_queue<int>(8);
  std::deque<int> out;
  EXPECT_TRUE(rx.drain(out));
  EXPECT_TRUE(out.empty());
  for (int i = 0; i < 5; ++i) tx.try_push(i);
  EXPECT_TRUE(rx.drain(out));
  EXPECT_EQ(out, (std::deque<int>{0, 1, 2, 3, 4}));
  // Room made by the drain lets a waiting sender in.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(tx.try_push(10 + i), PushResult::ok);
  EXPECT_EQ(tx.try_push(99), PushResult::full);
  out.clear();
  EXPECT_TRUE(rx.drain(out));
  EXPECT_EQ(out.size(), 8u);
  tx.try_push(20);
  { auto gone = std::move(tx); }
  out.clear();
  EXPECT_TRUE(rx.drain(out)) << "items left after the senders went still count";
  EXPECT_EQ(out, std::deque<int>{20});
  EXPECT_FALSE(rx.drain(out));
}

TEST(Queue, SendsFailOnceTheReceiverIsClosedOrGone) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_EQ(tx.try_push(1), PushResult::ok);
  // A sender waiting for room learns that the receiver closed.
  auto send_two = [](QueueSender<int> s) -> task<bool> { co_return co_await s.send(2); };
  auto blocked = asio::co_spawn(executor(), send_two(tx), asio::use_future);
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(tx.try_push(3), PushResult::closed);
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(run(rx.recv()), std::optional<int>(1)) << "closing keeps what was queued";

  auto [tx2, rx2] = make_queue<int>(4);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_push(1), PushResult::closed);
  EXPECT_FALSE(run(tx2.send(1)));

  QueueSender<int> empty;
  EXPECT_EQ(empty.try_push(1), PushResult::closed);
  EXPECT_TRUE(empty.closed());
}

TEST(Queue, UnboundedPushNeverWaits) {
  auto [tx, rx] = make_unbounded_queue<int>();
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(tx.try_push(i), PushResult::ok);
  std::deque<int> out;
  rx.drain(out);
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.back(), 99999);
}

// Cancelled through its task's cancellation slot (as a cancelled Python
// awaitable does): the receive ends with operation_aborted and what is sent
// afterwards stays queued.
TEST(Queue, ReceiveCancelledThroughTheSlot) {
  auto [tx, rx] = make_queue<int>(4);
  auto strand = asio::make_strand(io());
  asio::cancellation_signal signal;
  auto waiting = asio::co_spawn(strand, rx.recv(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  try {
    waiting.get();
    ADD_FAILURE() << "the receive was not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  tx.try_push(4);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(4));
}

// A consumer that abandons its receive again and again (a timer racing it)
// while producers push from other threads: every item still arrives, once,
// in order. Producers send a burst each time the consumer's timer has won, so
// that items keep arriving just as receives are being cancelled.
TEST(Queue, CancelledReceivesLoseNothing) {
  constexpr int kProducers = 4, kItems = 1000;
  auto [tx, rx] = make_queue<Item>(16);
  std::atomic<int> timeouts{0};
  auto consume = [&]() -> task<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> seen(kProducers);
    for (;;) {
      auto r = co_await select_random(rx.recv(), after(std::chrono::milliseconds(0), 0));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto item = std::move(std::get<0>(r));
      if (!item) break;
      seen[item->producer].push_back(item->seq);
    }
    co_return seen;
  };
  auto done = asio::co_spawn(executor(), consume(), asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &timeouts, sender = tx]() mutable {
      int last = 0;
      for (int i = 0; i < kItems;) {
        while (timeouts.load() == last) std::this_thread::sleep_for(20us);
        last = timeouts.load();
        for (int burst = 1 + (i * 7 + p) % 12; burst > 0 && i < kItems; --burst, ++i)
          ASSERT_TRUE(run(sender.send(Item{p, i})));
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto seen = done.get();
  EXPECT_GT(timeouts, 50);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kItems)) << "producer " << p;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

}  // namespace
}  // namespace kestrel::runtime
