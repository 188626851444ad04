// The interface every transport driver implements. The manager holds drivers
// only through it and calls every operation on a host thread that holds the
// GIL and the registry lock: operations return at once (they try locks, build
// a future or start a task, nothing more).
#pragma once

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <variant>

namespace kestrel {

// What publish, subscribe and unsubscribe return: a lazy, owned operation
// that runs later on the runtime, completes with no value and never fails.
// It must hold everything it needs by value or counted handle, never the
// driver itself.
using DriverFuture = runtime::task<void>;

// An already complete driver future.
DriverFuture ready_future();

// The answer to a start: nullopt for success, or the error text.
using StartAnswer = std::optional<std::string>;
using StartReply = runtime::OneshotSender<StartAnswer>;
using StartReplyReceiver = runtime::OneshotReceiver<StartAnswer>;

enum class PublishRefusal { NotRunning = 0, InboundOnly = 1 };
using PublishResult = std::variant<DriverFuture, PublishRefusal>;

// Work a driver did on the calling thread: nothing is left to run.
struct DoneNow {};
// What the non-waiting roads return: done, a future to run as the lazy road's
// would be (the work needs waiting, or what is left of it does), or a refusal.
using PublishNowResult = std::variant<DoneNow, DriverFuture, PublishRefusal>;
using ChangeNowResult = std::variant<DoneNow, DriverFuture>;

// The lazy road's answer as a non-waiting road's.
PublishNowResult as_now_result(PublishResult r);

inline constexpr const char* kStatusRunning = "RUNNING";
inline constexpr const char* kStatusStopped = "STOPPED";
inline constexpr const char* kStatusError = "ERROR";

class Driver {
 public:
  virtual ~Driver() = default;

  // Starts the start task, which answers reply exactly once.
  virtual void start(StartReply reply) = 0;
  // Starts the stop task.
  virtual void stop() = 0;
  virtual std::string status() = 0;
  virtual std::optional<std::string> error_message() { return std::nullopt; }
  virtual std::optional<std::string> url() { return std::nullopt; }
  virtual PublishResult publish(std::string message_json, std::optional<std::string> topic) = 0;
  virtual bool accepts_broadcast() { return true; }
  virtual DriverFuture subscribe(std::string topic) = 0;
  virtual DriverFuture unsubscribe(std::string topic) = 0;

  // The same operations, done on the calling thread when they need no
  // waiting and nothing this driver handed out earlier is still to run;
  // otherwise what the lazy operation returns. Same promptness: no waiting
  // and no task started, though bytes may go to a socket that takes them at
  // once. Defaults: the lazy operation.
  virtual PublishNowResult publish_now(std::string message_json, std::optional<std::string> topic);
  virtual ChangeNowResult subscribe_now(std::string topic) { return subscribe(std::move(topic)); }
  virtual ChangeNowResult unsubscribe_now(std::string topic) { return unsubscribe(std::move(topic)); }
};

}  // namespace kestrel
