// A WebSocket client's subscription change: the command goes into the
// queue of the run in force, then the topic is remembered (or forgotten),
// so that every later connection sends it again. Nothing is remembered when
// no run is in force or its loop is gone.
#pragma once

#include "drivers/command_queue.hpp"
#include "drivers/driver.hpp"
#include "runtime/async_lock.hpp"
#include "seeded_hash.hpp"

#include <memory>
#include <string>

namespace kestrel {

template <class Command>
using CommandSlot = runtime::Locked<CommandSender<Command>>;

inline void remember_change(SeededSet& topics, std::string topic, bool subscribe) {
  if (subscribe)
    topics.insert(std::move(topic));
  else
    topics.erase(topic);
}

// The slot is held exclusively while the command waits for room, so that a
// later start cannot put its queue in between; `State` has `topics`.
template <class Command, class State>
DriverFuture queue_subscription_change(std::shared_ptr<CommandSlot<Command>> slot,
                                       std::shared_ptr<runtime::Locked<State>> state, Command command,
                                       std::string topic, bool subscribe) {
  bool queued = false;
  {
    auto guard = co_await slot->lock().write();
    if (!slot->value()) co_return;
    queued = co_await slot->value().send(std::move(command));
  }
  if (!queued) co_return;
  auto guard = co_await state->lock().write();
  remember_change(state->value().topics, std::move(topic), subscribe);
}

}  // namespace kestrel
