// The command queue of a WebSocket client: the driver's operations send
// subscription changes, publishes and the close, the connection loop takes
// them in queue order. Bounded: a send waits for room, a try_send refuses.
// Copies of the sender are counted, and the receiver sees the queue end once
// the last one is gone; once the receiver is gone every send is refused and
// what was queued is dropped.
#pragma once

#include "runtime/condition.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrel {

inline constexpr std::size_t kCommandQueueCapacity = 256;

namespace detail {
template <class Command>
struct CommandQueueState {
  runtime::Condition cond;
  std::deque<Command> items;  // guarded by cond's mutex, as the rest
  std::size_t senders = 0;
  std::size_t waiting = 0;  // senders waiting for room
  bool receiver_gone = false;
  // Something for the receiver: a command, or the queue's end.
  bool ready() const { return !items.empty() || senders == 0; }
};
}  // namespace detail

template <class Command>
class CommandSender {
 public:
  using State = detail::CommandQueueState<Command>;

  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
  CommandSender(const CommandSender& o) : s_(o.s_) { attach(); }
  CommandSender(CommandSender&& o) noexcept : s_(std::move(o.s_)) {}
  CommandSender& operator=(CommandSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~CommandSender();

  explicit operator bool() const { return s_ != nullptr; }

  // Waits for room; false once the receiver is gone (the command is dropped).
  runtime::task<bool> send(Command command);
  // Never waits; false when full or closed.
  bool try_send(Command command);

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->cond.mutex());
    ++s_->senders;
  }
  bool push_locked(Command& command);  // true when the queue was empty
  std::shared_ptr<State> s_;
};

// The connection loop's side. It waits either with recv() or on the queue's
// condition together with sources of its own (see shared()).
template <class Command>
class CommandReceiver {
 public:
  using State = detail::CommandQueueState<Command>;

  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();

  std::optional<Command> try_recv();
  // The next command, or nullopt once the queue has ended. Cancellable
  // without losing a command.
  runtime::task<std::optional<Command>> recv();
  // Moves the commands queued now into out, in queue order, until their
  // bytes(command) reach byte_budget (at least one is taken). False when
  // none was.
  template <class Bytes>
  bool take_batch(std::vector<Command>& out, std::size_t byte_budget, Bytes bytes);
  // Every sender is gone and nothing is left.
  bool ended();
  // The queue's state, whose condition the loop may wait on.
  const std::shared_ptr<State>& shared() const { return s_; }

 private:
  void wake_senders_locked(bool& wake) const {
    // Senders wait only on a full queue. They are woken once it has drained
    // to half rather than at every free slot, so a steady stream moves in
    // bursts instead of one thread hand-over per command.
    wake = s_->waiting > 0 && s_->items.size() <= kCommandQueueCapacity / 2;
  }
  std::shared_ptr<State> s_;
};

template <class Command>
std::pair<CommandSender<Command>, CommandReceiver<Command>> make_command_queue() {
  auto s = std::make_shared<detail::CommandQueueState<Command>>();
  return {CommandSender<Command>(s), CommandReceiver<Command>(s)};
}

// --- sender ----------------------------------------------------------------------

template <class Command>
CommandSender<Command>::~CommandSender() {
  if (!s_) return;
  bool last;
  {
    std::lock_guard lock(s_->cond.mutex());
    last = --s_->senders == 0;
  }
  // Only the last one changes what a waiter sees: the queue's end.
  if (last) s_->cond.notify_all();
}

template <class Command>
bool CommandSender<Command>::push_locked(Command& command) {
  bool was_empty = s_->items.empty();
  s_->items.push_back(std::move(command));
  return was_empty;
}

template <class Command>
runtime::task<bool> CommandSender<Command>::send(Command command) {
  auto s = s_;
  if (!s) co_return false;
  bool full;
  {
    std::lock_guard lock(s->cond.mutex());
    full = !s->receiver_gone && s->items.size() >= kCommandQueueCapacity;
    if (full) ++s->waiting;
  }
  if (full) {
    struct Leave {
      State* s;
      ~Leave() {
        std::lock_guard lock(s->cond.mutex());
        --s->waiting;
      }
    } leave{s.get()};
    co_await s->cond.wait([&] { return s->receiver_gone || s->items.size() < kCommandQueueCapacity; });
  }
  bool was_empty;
  {
    std::lock_guard lock(s->cond.mutex());
    if (s->receiver_gone) co_return false;
    was_empty = push_locked(command);
  }
  // Only the receiver waits for a command, and only on an empty queue.
  if (was_empty) s->cond.notify_all();
  co_return true;
}

template <class Command>
bool CommandSender<Command>::try_send(Command command) {
  if (!s_) return false;
  bool was_empty;
  {
    std::lock_guard lock(s_->cond.mutex());
    if (s_->receiver_gone || s_->items.size() >= kCommandQueueCapacity) return false;
    was_empty = push_locked(command);
  }
  if (was_empty) s_->cond.notify_all();
  return true;
}

// --- receiver --------------------------------------------------------------------

template <class Command>
CommandReceiver<Command>::~CommandReceiver() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->cond.mutex());
    s_->receiver_gone = true;
    s_->items.clear();
  }
  s_->cond.notify_all();
}

template <class Command>
std::optional<Command> CommandReceiver<Command>::try_recv() {
  std::optional<Command> out;
  bool wake;
  {
    std::lock_guard lock(s_->cond.mutex());
    if (s_->items.empty()) return out;
    out.emplace(std::move(s_->items.front()));
    s_->items.pop_front();
    wake_senders_locked(wake);
  }
  if (wake) s_->cond.notify_all();
  return out;
}

template <class Command>
runtime::task<std::optional<Command>> CommandReceiver<Command>::recv() {
  auto s = s_;
  co_await s->cond.wait([&] { return s->ready(); });
  // Nothing else takes from the queue: what made the wait end is still there.
  co_return try_recv();
}

template <class Command>
template <class Bytes>
bool CommandReceiver<Command>::take_batch(std::vector<Command>& out, std::size_t byte_budget, Bytes bytes) {
  bool wake;
  {
    std::lock_guard lock(s_->cond.mutex());
    if (s_->items.empty()) return false;
    std::size_t taken = 0;
    do {
      taken += bytes(s_->items.front());
      out.push_back(std::move(s_->items.front()));
      s_->items.pop_front();
    } while (!s_->items.empty() && taken < byte_budget);
    wake_senders_locked(wake);
  }
  if (wake) s_->cond.notify_all();
  return true;
}

template <class Command>
bool CommandReceiver<Command>::ended() {
  std::lock_guard lock(s_->cond.mutex());
  return s_->senders == 0 && s_->items.empty();
}

}  // namespace kestrel
