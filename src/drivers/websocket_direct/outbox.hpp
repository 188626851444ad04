// A connection's unbounded outgoing queue and its writer. Pushing never
// waits; a push that finds the writer idle posts it once to the connection's
// strand, and the writer then writes everything queued, one message after
// another, before it goes idle again. No coroutine is woken per message,
// which keeps a fan-out to many connections cheap.
#pragma once

#include "runtime/oneshot.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/defer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrel::websocket_direct {

using OutMessage = std::shared_ptr<const std::string>;

// How the writer ended: none, or the failure text of an abnormal end.
using WriterEnd = std::optional<std::string>;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  // The stream must outlive the writer: keep is held until it ends.
  Outbox(Stream& ws, std::shared_ptr<void> keep, runtime::OneshotSender<WriterEnd> done)
      : ws_(ws), keep_(std::move(keep)), done_(std::move(done)) {}

  // False when the writer has ended (the message is dropped).
  bool push(OutMessage m) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      queue_.push_back(std::move(m));
      wake = !busy_;
      busy_ = true;
    }
    if (wake) schedule();
    return true;
  }

  // The last sender is gone: the writer ends once the queue is empty.
  void release() {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      wake = !busy_;
      busy_ = true;
    }
    if (wake) schedule();
  }

 private:
  void schedule() {
    auto self = shared_from_this();
    boost::asio::defer(ws_.get_executor(), [self] { self->next(); });
  }

  // On the strand: take what is queued and write it, or go idle or end.
  void next() {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        busy_ = false;
        if (!released_) return;
        ended_ = true;
      } else {
        batch_.swap(queue_);
      }
    }
    if (batch_.empty()) return finish(std::nullopt);
    write_front();
  }

  // The completion of one write continues the writer's own work, so the
  // runtime runs it on the same thread instead of waking another.
  struct Written {
    std::shared_ptr<Outbox> self;
    void operator()(boost::system::error_code ec, std::size_t) const {
      self->batch_.pop_front();
      if (ec) return self->fail();
      self->write_front();
    }
    friend bool asio_handler_is_continuation(Written*) { return true; }
  };

  void write_front() {
    if (batch_.empty()) return next();
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(*batch_.front()), Written{shared_from_this()});
  }

  // A failed write ends the writer; what is still queued is dropped.
  void fail() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      queue_.clear();
    }
    batch_.clear();
    finish(std::nullopt);
  }

  void finish(WriterEnd end) {
    done_.send(std::move(end));
    keep_.reset();
  }

  Stream& ws_;
  std::shared_ptr<void> keep_;
  runtime::OneshotSender<WriterEnd> done_;
  std::mutex mutex_;
  std::deque<OutMessage> queue_;  // guarded by mutex_
  bool busy_ = false;             // a next() is posted or writing
  bool released_ = false;
  bool ended_ = false;
  std::deque<OutMessage> batch_;  // the writer's own, on the strand
};

// The sending side kept in the connection table: dropping it releases the
// writer.
class OutboxSender {
 public:
  OutboxSender() = default;
  explicit OutboxSender(std::shared_ptr<Outbox> o) : o_(std::move(o)) {}
  OutboxSender(OutboxSender&&) noexcept = default;
  OutboxSender& operator=(OutboxSender&& other) noexcept {
    if (this != &other) {
      reset();
      o_ = std::move(other.o_);
    }
    return *this;
  }
  ~OutboxSender() { reset(); }

  bool push(OutMessage m) const { return o_ && o_->push(std::move(m)); }

 private:
  void reset() {
    if (auto o = std::move(o_)) o->release();
  }
  std::shared_ptr<Outbox> o_;
};

}  // namespace kestrel::websocket_direct
