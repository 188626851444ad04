// State words every driver keeps: the error cell, the shutdown slot and the
// running flag, with the non-waiting reads the Driver operations need.
#pragma once

#include "drivers/driver.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/oneshot.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace kestrel {

// The driver's last error text behind an asynchronous read-write lock.
using ErrorCell = runtime::Locked<std::optional<std::string>>;

// The sending end of the current shutdown signal, behind an async mutex.
using ShutdownSlot = runtime::Locked<runtime::SignalSender>;

// A copy of the error text; none when empty or the lock is busy.
inline std::optional<std::string> try_read_error(ErrorCell& cell) {
  auto guard = cell.lock().try_read();
  if (!guard) return std::nullopt;
  return cell.value();
}

// "ERROR" when the cell can be read at once and holds a text, else RUNNING or
// STOPPED from the flag.
inline std::string status_from(ErrorCell* cell, const std::atomic<bool>& running) {
  if (cell && try_read_error(*cell)) return kStatusError;
  return running.load() ? kStatusRunning : kStatusStopped;
}

inline runtime::task<void> set_error(std::shared_ptr<ErrorCell> cell, std::optional<std::string> text) {
  auto guard = co_await cell->lock().write();
  cell->value() = std::move(text);
}

// Puts a fresh sender into the slot (dropping, and so closing, an old one).
inline runtime::task<void> arm_shutdown(std::shared_ptr<ShutdownSlot> slot, runtime::SignalSender sender) {
  auto guard = co_await slot->lock().write();
  slot->value() = std::move(sender);
}

// Takes the sender out of the slot and fires it, if there was one.
inline runtime::task<void> fire_shutdown(std::shared_ptr<ShutdownSlot> slot) {
  runtime::SignalSender sender;
  {
    auto guard = co_await slot->lock().write();
    sender = std::move(slot->value());
  }
  if (sender) sender.send(runtime::Unit{});
}

}  // namespace kestrel
