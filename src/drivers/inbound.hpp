// Where a driver hands its inbound envelopes: the engine's message callback,
// as the host layer wraps it, or a recorder in tests. A driver copies the
// handle when it is created and never sees the host itself; a null handle
// means no callback, and the driver drops what it would have handed on.
#pragma once

#include "runtime/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kestrel {

// Called with the driver's context text and the host's error text when a
// delivery fails; on a runtime thread.
using DeliveryErrorLog = void (*)(const std::string& context, const std::string& error);

// Envelopes from every driver reach the host in the order they were queued.
// `source` is the driver's name, passed to the callback with the envelope.
class InboundSink {
 public:
  virtual ~InboundSink() = default;

  // False once the host takes nothing more (its interpreter finalises); a
  // driver then drops envelopes without a word.
  virtual bool alive() const = 0;

  // Queues one envelope; a failure is reported through on_error(context,
  // error). Nothing moves until the next flush or deliver.
  virtual void queue(std::string message_json, std::string source, DeliveryErrorLog on_error,
                     std::string context) const = 0;
  // Hands on what is queued; waits while the host is far behind.
  virtual runtime::task<void> flush() const = 0;
  // queue and flush in one.
  virtual runtime::task<void> deliver(std::string message_json, std::string source, DeliveryErrorLog on_error,
                                      std::string context) const = 0;
  // The same hand-over for a driver that answers its peer with the outcome:
  // nullopt once the host has taken the envelope, else its error text. Once
  // the host is known to take this sink's envelopes, nullopt may come as soon
  // as the envelope is queued; a failure after that goes to
  // on_late_error(context, error). keep is held until the host has taken the
  // envelope or given it up (the room its bytes take in the driver's budget).
  virtual runtime::task<std::optional<std::string>> deliver_and_report(std::string message_json, std::string source,
                                                                       DeliveryErrorLog on_late_error,
                                                                       std::string context,
                                                                       std::shared_ptr<void> keep) const = 0;
};

using InboundHandle = std::shared_ptr<const InboundSink>;

}  // namespace kestrel
