// The WebSocket clients' command queue: batches by byte budget, refusals,
// the end seen by the loop, and a cancelled receive that loses nothing.
#include "drivers/command_queue.hpp"
#include "support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel {
namespace {

using namespace runtime::testing;
using runtime::task;
namespace asio = boost::asio;

// Prices a command at its length, so aaa, bbb and ccc cost 3 each against the budget.
std::size_t bytes(const std::string& s) { return s.size(); }

TEST(CommandQueue, BatchTakesInOrderUntilTheBudgetIsReached) {
  struct Case {
    std::size_t budget;
    std::vector<std::string> first;  // what the first batch takes of aaa, bbb, ccc
  };
  // The budget is checked before each further item, so the last one taken may overshoot it. With
  // 4, aaa brings the total to 3, still below 4, and bbb goes in for 6; with 3 or 6 the total
  // meets the budget exactly and the batch stops there.
  const std::vector<Case> cases = {
      {0, {"aaa"}},  // at least one, whatever the budget
      {3, {"aaa"}}, {4, {"aaa", "bbb"}}, {6, {"aaa", "bbb"}}, {7, {"aaa", "bbb", "ccc"}}, {1000, {"aaa", "bbb", "ccc"}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_command_queue<std::string>();
    for (const char* s : {"aaa", "bbb", "ccc"}) ASSERT_TRUE(tx.try_send(s));
    std::vector<std::string> out;
    ASSERT_TRUE(rx.take_batch(out, c.budget, bytes));
    EXPECT_EQ(out, c.first) << "budget " << c.budget;
    // The rest follows in order; an empty queue gives no batch.
    while (rx.take_batch(out, 0, bytes)) {
    }
    // take_batch appends, so out still begins with the first batch; a lost, repeated or reordered
    // command shows up here.
    EXPECT_EQ(out, (std::vector<std::string>{"aaa", "bbb", "ccc"}));
  }
}

TEST(CommandQueue, FullQueueRefusesAndAWaitingSendFollowsOnceDrained) {
  auto [tx, rx] = make_command_queue<int>();
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(tx.try_send(static_cast<int>(i)));
  EXPECT_FALSE(tx.try_send(-1));
  auto waiting = asio::co_spawn(runtime::executor(), tx.send(1000), asio::use_future);
  std::vector<int> seen;
  // The <= collects one item more than the capacity: the queued numbers plus the 1000 from the
  // waiting send.
  while (seen.size() <= kCommandQueueCapacity) {
    if (auto c = rx.try_recv()) {
      seen.push_back(*c);
    } else {
      // The queue was empty at that moment. Once the send has finished its item is queued, so the
      // next try_recv finds it.
      ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the waiting send never went in";
    }
  }
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(seen.back(), 1000);
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_EQ(seen[i], static_cast<int>(i));
}

TEST(CommandQueue, EndsAfterTheLastSenderAndRefusesOnceTheReceiverIsGone) {
  {
    auto [tx, rx] = make_command_queue<int>();
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    // Both senders are gone, yet the end needs an empty queue as well, so the loop still gets the
    // last command.
    EXPECT_FALSE(rx.ended()) << "a command is still queued";
    EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
    EXPECT_TRUE(rx.ended());
    EXPECT_EQ(run(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_command_queue<int>();
    for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(tx.try_send(0));
    // The queue is full and nothing drains it, so this send can finish only by being refused.
    auto waiting = asio::co_spawn(runtime::executor(), tx.send(1), asio::use_future);
    { auto gone = std::move(rx); }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get()) << "a send waiting for room is refused when the loop goes";
    EXPECT_FALSE(tx.try_send(2));
    EXPECT_FALSE(run(tx.send(3)));
  }
  // A default-constructed sender belongs to no queue; it tests false and refuses commands.
  CommandSender<int> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.try_send(1));
}

// As the engine transport's wait does when another source wins.
TEST(CommandQueue, CancelledReceiveLosesNothing) {
  auto [tx, rx] = make_command_queue<int>();
  // A cancellation signal must not be emitted while the coroutine it targets runs on another
  // thread. Spawning the receive and posting the emit on one strand keeps them apart.
  auto strand = asio::make_strand(runtime::io());
  asio::cancellation_signal signal;
  auto waiting = asio::co_spawn(strand, rx.recv(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The timeout shows that the receive is still pending, so the cancellation has a wait to
  // interrupt.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(4));
}

}  // namespace
}  // namespace kestrel
