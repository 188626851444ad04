// One driver's life, shared by the driver object and its tasks: the status
// and error cell, numbered starts (only the run in force may clear
// "running"), each run's shutdown signal, stop and discard, and the turn a
// server's start waits for so that it binds only once an ending run of the
// same address has let go of it.
//
// The driver's operations (begin, stop, discard, status, error_message,
// running) never wait: they take a plain mutex for a few assignments.
#pragma once

#include "drivers/driver.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrel {

// The driver's last error text behind an asynchronous read-write lock; the
// driver's operations only try it.
using ErrorCell = runtime::Locked<std::optional<std::string>>;

// How long a start waits for an ending run to release the address it binds.
inline constexpr std::chrono::seconds kReleaseWait{2};

namespace detail {
struct RunState;
}

class Lifecycle;

// One start of a driver, handed to its start task and then to its loop.
// Copies share the run.
class Run {
 public:
  Run(std::shared_ptr<Lifecycle> life, std::shared_ptr<detail::RunState> state);

  std::uint64_t number() const;

  // Servers, before binding: waits until the driver's earlier start tasks
  // have bound or given up, and until runs that are ending (of any driver)
  // have released `address`, at most kReleaseWait for the latter. Hold the
  // result until arm() has answered.
  runtime::task<runtime::AsyncMutex::Guard> take_turn(std::string address);

  // Puts this run in force: a new shutdown signal (the receiver is returned)
  // replaces the previous run's, which ends that run, and "running" is set.
  // `address` is what its listener holds until released(). Nothing changes
  // and nullopt comes back when a stop or discard came after this start, or
  // a later start is already in force: the run then ends without serving.
  std::optional<runtime::SignalReceiver> arm(std::string address = {});

  // No stop, discard or later start since this one: a reconnecting loop
  // goes on only while it holds.
  bool current() const;

  // The loop ended of itself (its shutdown seen, a close command): clears
  // "running" unless a later run holds it.
  void ended();

  // The listener is closed (and its socket file removed): starts waiting on
  // its address may bind.
  void released();

  // Writes the error cell, unless a later start has replaced this run.
  runtime::task<void> set_error(std::optional<std::string> text);

 private:
  std::shared_ptr<Lifecycle> life_;
  std::shared_ptr<detail::RunState> state_;
};

class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
 public:
  static std::shared_ptr<Lifecycle> create();

  // A new start; with running_now, "running" is set at once (the engine
  // transport), else when the run is armed.
  Run begin(bool running_now = false);

  // Clears "running" at once and fires the shutdown signal of the run in
  // force; starts still in progress end without serving.
  void stop();

  // As stop, for a driver that is going away: called by its destructor, so
  // that nothing it started goes on serving or reconnecting.
  void discard();

  // "ERROR" when the error cell can be read at once and holds a text, else
  // "RUNNING" or "STOPPED".
  std::string status();
  std::optional<std::string> error_message();
  bool running() const { return running_.load() != 0; }

  runtime::task<void> set_error(std::optional<std::string> text);

 private:
  friend class Run;
  Lifecycle() = default;
  void end_armed(bool discard);

  mutable std::mutex mutex_;
  std::uint64_t latest_ = 0;        // the number of the last start
  std::uint64_t stopped_upto_ = 0;  // starts up to this one were stopped
  std::uint64_t armed_number_ = 0;  // the last run armed
  bool discarded_ = false;
  runtime::SignalSender armed_;  // the armed run's shutdown
  std::shared_ptr<detail::RunState> armed_run_;
  std::atomic<std::uint64_t> running_{0};  // the run in force, 0: none
  runtime::AsyncMutex turns_;              // one server start binds at a time
  ErrorCell error_;
};

}  // namespace kestrel
