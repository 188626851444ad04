// The lifecycle core on its own: which run may set and clear "running",
// what a stop or discard does to runs still starting, and the wait of a
// start for an ending run's address.
#include "drivers/lifecycle.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace kestrel::driver_cores {
namespace {

TEST(Lifecycle, OnlyTheRunInForceClearsRunning) {
  auto life = Lifecycle::create();
  kestrel::Run first = life->begin();
  auto first_signal = first.arm();
  ASSERT_TRUE(first_signal);
  EXPECT_EQ(life->status(), kStatusRunning);

  // A stop and a start back to back: the old loop ends after the new run
  // is in force and must leave it running.
  life->stop();
  EXPECT_EQ(life->status(), kStatusStopped);
  EXPECT_TRUE(first_signal->ready());
  kestrel::Run second = life->begin();
  ASSERT_TRUE(second.arm());
  first.ended();
  EXPECT_EQ(life->status(), kStatusRunning);
  EXPECT_FALSE(first.current());
  EXPECT_TRUE(second.current());
  second.ended();
  EXPECT_EQ(life->status(), kStatusStopped);
}

TEST(Lifecycle, StartsThatCannotTakeEffect) {
  struct Case {
    const char* what;
    std::function<void(Lifecycle&, kestrel::Run&)> between;  // between begin and arm
    bool arms;
  };
  std::vector<Case> cases = {
      {"nothing", [](Lifecycle&, kestrel::Run&) {}, true},
      {"a stop", [](Lifecycle& l, kestrel::Run&) { l.stop(); }, false},
      {"a discard", [](Lifecycle& l, kestrel::Run&) { l.discard(); }, false},
      {"a later start armed first", [](Lifecycle& l, kestrel::Run&) { ASSERT_TRUE(l.begin().arm()); }, false},
  };
  for (const auto& c : cases) {
    auto life = Lifecycle::create();
    kestrel::Run run = life->begin();
    c.between(*life, run);
    EXPECT_EQ(run.arm().has_value(), c.arms) << c.what;
  }
  // A later start that has not armed yet leaves an earlier one free to.
  auto life = Lifecycle::create();
  kestrel::Run early = life->begin();
  kestrel::Run late = life->begin();
  auto early_signal = early.arm();
  ASSERT_TRUE(early_signal);
  EXPECT_FALSE(early.current());
  ASSERT_TRUE(late.arm());
  EXPECT_TRUE(early_signal->ready());  // replaced: the earlier run ends
}

TEST(Lifecycle, RunningAtOnceAndTheErrorCell) {
  auto life = Lifecycle::create();
  kestrel::Run run = life->begin(/*running_now=*/true);
  EXPECT_EQ(life->status(), kStatusRunning);
  kestrel::driver_cores::run(run.set_error(std::string("WebSocket connection failed: x")));
  EXPECT_EQ(life->status(), kStatusError);
  EXPECT_EQ(life->error_message(), "WebSocket connection failed: x");
  // A run replaced by a later start no longer writes the cell.
  kestrel::Run later = life->begin(true);
  kestrel::driver_cores::run(run.set_error(std::nullopt));
  EXPECT_EQ(life->error_message(), "WebSocket connection failed: x");
  kestrel::driver_cores::run(later.set_error(std::nullopt));
  EXPECT_EQ(life->status(), kStatusRunning);
  life->stop();
  EXPECT_EQ(life->status(), kStatusStopped);
}

TEST(Lifecycle, StartWaitsForAnEndingRunToReleaseItsAddress) {
  const std::string address = "lifecycle-test:1";
  auto old_life = Lifecycle::create();
  kestrel::Run old_run = old_life->begin();
  ASSERT_TRUE(old_run.arm(address));
  old_life->discard();  // ending, its listener still open

  auto life = Lifecycle::create();
  kestrel::Run run = life->begin();
  std::atomic<bool> turned{false};
  auto taking = [&]() -> runtime::task<void> {
    auto turn = co_await run.take_turn(address);
    turned = true;
  };
  auto waiter = std::async(std::launch::async, [&] { kestrel::driver_cores::run(taking()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(turned.load());
  old_run.released();
  EXPECT_TRUE(eventually([&] { return turned.load(); }, 1s));
  waiter.get();

  // Bounded: a run that never lets go holds a start up for kReleaseWait.
  kestrel::Run stuck = life->begin();
  ASSERT_TRUE(stuck.arm(address));
  life->stop();
  kestrel::Run next = life->begin();
  auto began = std::chrono::steady_clock::now();
  kestrel::driver_cores::run(next.take_turn(address));
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, kReleaseWait - 50ms);
  EXPECT_LT(waited, kReleaseWait + 1s);
  stuck.released();
}

}  // namespace
}  // namespace kestrel::driver_cores
