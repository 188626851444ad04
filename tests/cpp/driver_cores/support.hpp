// Shared by the driver core tests: what the recording sink received, the
// log lines, and driving a Driver the way the manager does (each operation
// under one registry lock, its future awaited outside it).
#pragma once

#include "drivers/driver.hpp"
#include "drivers/inbound.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::driver_cores {

using namespace std::chrono_literals;

// --- the recording sink (bridge_stub.cpp) -------------------------------------

// The inbound sink the drivers copy: it records what they hand over.
InboundHandle sink();

// Every envelope handed to the sink under this source, in hand-over order.
std::vector<std::string> delivered(const std::string& source);
// Waits until the source has at least n envelopes; false when the limit passes.
bool wait_delivered(const std::string& source, std::size_t n, std::chrono::milliseconds limit = 60s);

// --- the log (main.cpp) ---------------------------------------------------------

// Warning and error lines that begin with "name: ".
std::vector<std::string> problems(const std::string& name, log::Level at_least = log::Level::Error);

// --- running tasks ------------------------------------------------------------

// Runs t on the shared runtime and waits; a task still running after the limit
// aborts the binary (its frame may refer to the caller's locals).
template <class T>
T run(runtime::task<T> t, std::chrono::milliseconds limit = 60s) {
  auto f = boost::asio::co_spawn(runtime::executor(), std::move(t), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "task still running after %lld ms\n", static_cast<long long>(limit.count()));
    std::abort();
  }
  return f.get();
}

// Polls pred until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Aborts the binary when still armed after the limit: blocking clients have
// no timeouts of their own, and a hang must fail rather than stall the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "test still running after %llds\n", static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// Starts every thread of fns and joins them.
inline void in_parallel(const std::vector<std::function<void()>>& fns) {
  std::vector<std::thread> threads;
  threads.reserve(fns.size());
  for (const auto& f : fns) threads.emplace_back(f);
  for (auto& t : threads) t.join();
}

inline boost::json::value parse(const std::string& text) { return boost::json::parse(text); }

// from, from + 1, ..., n - 1: the numbers a sender sent, to compare a
// received sequence with.
inline std::vector<std::int64_t> upto(int n, int from = 0) {
  std::vector<std::int64_t> v;
  for (int i = from; i < n; ++i) v.push_back(i);
  return v;
}

// --- the manager's side of a driver -----------------------------------------------

// Calls every Driver operation under one lock, as the registry does, and runs
// the futures after releasing it, so futures of several host threads overlap.
class Host {
 public:
  explicit Host(std::unique_ptr<Driver> d) : driver_(std::move(d)) {}

  // The start reply: nullopt for success, else the error text ("Start channel
  // dropped" when the reply was dropped unanswered).
  StartAnswer start() {
    auto [tx, rx] = runtime::make_oneshot<StartAnswer>();
    {
      std::lock_guard lock(mutex_);
      driver_->start(std::move(tx));
    }
    std::optional<StartAnswer> got = run(rx.wait());
    if (!got) return std::string("Start channel dropped");
    return *got;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    driver_->stop();
  }
  std::string status() {
    std::lock_guard lock(mutex_);
    return driver_->status();
  }
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return driver_->error_message();
  }
  // Publishes and waits for the future; the refusal when there was one.
  std::optional<PublishRefusal> publish(std::string message_json, std::optional<std::string> topic = std::nullopt) {
    PublishResult r = [&] {
      std::lock_guard lock(mutex_);
      return driver_->publish(std::move(message_json), std::move(topic));
    }();
    if (auto* refusal = std::get_if<PublishRefusal>(&r)) return *refusal;
    run(std::move(std::get<DriverFuture>(r)));
    return std::nullopt;
  }
  void subscribe(std::string topic) {
    DriverFuture f = [&] {
      std::lock_guard lock(mutex_);
      return driver_->subscribe(std::move(topic));
    }();
    run(std::move(f));
  }
  void unsubscribe(std::string topic) {
    DriverFuture f = [&] {
      std::lock_guard lock(mutex_);
      return driver_->unsubscribe(std::move(topic));
    }();
    run(std::move(f));
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace kestrel::driver_cores
