#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kestrel::runtime {
namespace {

using namespace testing;

// Many pairs at once; each answer comes from a thread of its own while the
// receiver waits on the runtime.
TEST(Oneshot, AnswerReachesTheWaitingReceiver) {
  constexpr int kPairs = 64;
  std::vector<OneshotSender<int>> senders;
  std::vector<OneshotReceiver<int>> receivers;
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::vector<std::future<std::optional<int>>> got;
  for (auto& rx : receivers) got.push_back(asio::co_spawn(executor(), rx.wait(), asio::use_future));
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int i = 0; i < kPairs; ++i) threads.emplace_back([&, i] { delivered += senders[i].send(i * 7) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered, kPairs);
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_EQ(got[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got[i].get(), std::optional<int>(i * 7));
    EXPECT_TRUE(receivers[i].ready());
  }
}

TEST(Oneshot, AnswerSentBeforeTheWaitIsKept) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send("early"));
  EXPECT_FALSE(tx);  // answered: the sender is spent
  EXPECT_FALSE(tx.send("twice"));
  EXPECT_EQ(run(rx.wait()), std::optional<std::string>("early"));
  EXPECT_EQ(run(rx.wait()), std::optional<std::string>("early"));  // waiting again sees it again
}

TEST(Oneshot, ClosedWhenTheSenderGoesUnanswered) {
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = asio::co_spawn(executor(), rx.wait(), asio::use_future);
  std::thread([t = std::move(tx)]() mutable { auto gone = std::move(t); }).join();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_TRUE(rx.ready());

  // Replacing a sender by assignment closes the old one too.
  auto [tx2, rx2] = make_oneshot<int>();
  tx2 = OneshotSender<int>();
  EXPECT_EQ(run(rx2.wait()), std::nullopt);

  // A dropped signal sender counts as fired.
  auto [stop, stopped] = make_signal();
  { auto gone = std::move(stop); }
  EXPECT_EQ(run(stopped.wait()).has_value(), false);
  EXPECT_TRUE(stopped.ready());
}

TEST(Oneshot, AnswerIsDroppedWhenTheReceiverIsGone) {
  auto payload = std::make_shared<int>(5);
  std::weak_ptr<int> watch = payload;
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::move(payload)));
  EXPECT_TRUE(watch.expired()) << "the refused answer is still held";
}

// The receiver and the sender go away at the same moment on different
// threads, many times over; whichever comes first, send() reports truthfully.
TEST(Oneshot, SendRacingWithTheReceiverGoing) {
  for (int round = 0; round < 500; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    auto receiver = std::make_unique<OneshotReceiver<int>>(std::move(rx));
    std::atomic<bool> go{false};
    std::thread drop([&] {
      while (!go) {
      }
      receiver.reset();
    });
    go = true;
    bool delivered = tx.send(round);
    drop.join();
    (void)delivered;  // either outcome is fine; what matters is no race
  }
}

TEST(Oneshot, CancelledWaitLosesNothingAndCanWaitAgain) {
  auto [tx, rx] = make_oneshot<int>();
  auto first = run(select_random(rx.wait(), after(5ms, 1)));
  ASSERT_EQ(first.index(), 1u) << "nothing was sent, the timer must win";
  EXPECT_FALSE(rx.ready());
  EXPECT_TRUE(tx.send(42));  // the cancelled wait left the receiver in place
  EXPECT_EQ(run(rx.wait()), std::optional<int>(42));
}

}  // namespace
}  // namespace kestrel::runtime
