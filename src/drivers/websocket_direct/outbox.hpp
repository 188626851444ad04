// A connection's unbounded outgoing queue and its writer. A message is a
// whole server frame, built once and shared by every connection it goes to.
// Pushing never waits; a push that finds the writer idle has it woken once on
// the connection's strand. The writer hands a run of queued frames to the
// gathering layer under the WebSocket stream, through which the stream's own
// pongs and close frame go too: one gathered system call when the transport
// takes it at once, otherwise the rest is flushed before the next run. No
// coroutine is woken per message and nothing waits on another thread while
// the transport keeps up, which keeps a fan-out to many connections cheap.
#pragma once

#include "drivers/net/gather.hpp"
#include "drivers/net/ws_frame.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::websocket_direct {

using WsStream = boost::beast::websocket::stream<net::GatheringStream<boost::asio::ip::tcp::socket>>;

// A complete frame as the server sends it (unmasked).
using OutMessage = std::shared_ptr<const std::string>;

// The final, unmasked text frame carrying payload.
inline OutMessage text_frame(std::string_view payload) {
  unsigned char head[net::kMaxFrameHead];
  std::size_t h = net::text_frame_head(head, payload.size());
  std::string out;
  out.reserve(h + payload.size());
  out.append(reinterpret_cast<const char*>(head), h);
  out += payload;
  return std::make_shared<const std::string>(std::move(out));
}

// How the writer ended: none, or the failure text of an abnormal end.
using WriterEnd = std::optional<std::string>;

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  // A run is cut past this many bytes or frames: a slow reader's backlog goes
  // to the transport a piece at a time, and one run fits one system call.
  static constexpr std::size_t kRunBytes = 256 * 1024;
  static constexpr std::size_t kRunFrames = 64;

  // The stream must outlive the writer: keep is held until it ends. The
  // socket is switched to non-blocking mode for the writer's direct writes.
  Outbox(WsStream& ws, std::shared_ptr<void> keep, runtime::OneshotSender<WriterEnd> done)
      : ws_(ws), keep_(std::move(keep)), done_(std::move(done)) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).non_blocking(true, ignored);
  }

  enum class Queued { Dropped, Queued, WakeNeeded };

  // Queues m without waking the writer; on WakeNeeded the caller must wake
  // it (run_here or wake) once it holds no lock.
  Queued enqueue(OutMessage m) {
    std::lock_guard lock(mutex_);
    if (ended_) return Queued::Dropped;
    queue_.push_back(std::move(m));
    if (busy_) return Queued::Queued;
    busy_ = true;
    return Queued::WakeNeeded;
  }

  // Runs the writer on the connection's strand, queued behind the current
  // handler.
  void wake() {
    auto self = shared_from_this();
    boost::asio::defer(ws_.get_executor(), [self] { self->next(); });
  }

  // Runs the writer on the connection's strand, at once when the strand is
  // free (from a runtime thread).
  void run_here() {
    auto self = shared_from_this();
    boost::asio::dispatch(ws_.get_executor(), [self] { self->next(); });
  }

  // False when the writer has ended (the message is dropped).
  bool push(OutMessage m) {
    Queued q = enqueue(std::move(m));
    if (q == Queued::WakeNeeded) wake();
    return q != Queued::Dropped;
  }

  // The last sender is gone: the writer ends once the queue is empty.
  void release() {
    bool idle;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      idle = !busy_;
      busy_ = true;
    }
    if (idle) wake();
  }

 private:
  // On the strand: write runs of what is queued until the queue is empty or
  // the transport cannot take more at once, then go idle, end, or wait for
  // the flush.
  void next() {
    for (int turn = 0;; ++turn) {
      if (turn == 8) return wake();  // let the strand's other work in
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          busy_ = false;
          if (!released_) return;
          ended_ = true;
        } else {
          std::size_t bytes = 0;
          while (!queue_.empty() && bytes < kRunBytes && run_.size() < kRunFrames) {
            bytes += queue_.front()->size();
            run_.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        }
      }
      if (run_.empty()) return finish(std::nullopt);
      // Once the closing handshake has begun nothing may follow the close frame.
      if (!ws_.is_open()) return fail();
      buffers_.clear();
      for (const OutMessage& m : run_) buffers_.emplace_back(boost::asio::buffer(*m));
      auto& gather = ws_.next_layer();
      bool written = gather.write_now(buffers_);
      run_.clear();
      if (!written) return gather.async_flush(Flushed{shared_from_this()});
    }
  }

  struct Flushed {
    std::shared_ptr<Outbox> self;
    void operator()(boost::system::error_code ec) const {
      if (ec) return self->fail();
      self->next();
    }
  };

  // A failed write ends the writer; what is still queued is dropped.
  void fail() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      queue_.clear();
    }
    run_.clear();
    finish(std::nullopt);
  }

  void finish(WriterEnd end) {
    done_.send(std::move(end));
    keep_.reset();
  }

  WsStream& ws_;
  std::shared_ptr<void> keep_;
  runtime::OneshotSender<WriterEnd> done_;
  std::mutex mutex_;
  std::deque<OutMessage> queue_;  // guarded by mutex_
  bool busy_ = false;             // the writer is woken or writing
  bool released_ = false;
  bool ended_ = false;
  // The writer's own, on the strand.
  std::vector<OutMessage> run_;
  std::vector<boost::asio::const_buffer> buffers_;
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

  // Queues m; the writer to wake, or null when it runs already or has ended.
  std::shared_ptr<Outbox> enqueue(OutMessage m) const {
    if (o_ && o_->enqueue(std::move(m)) == Outbox::Queued::WakeNeeded) return o_;
    return nullptr;
  }

 private:
  void reset() {
    if (auto o = std::move(o_)) o->release();
  }
  std::shared_ptr<Outbox> o_;
};

// Wakes the writers a fan-out found idle from handlers queued on the runtime,
// each writer writing at once on its strand. Called from a runtime thread,
// they run after the fan-out's own work (its completion included). Every
// handler past the first wakes another thread, which costs more than a few
// writes, so each takes many; a large fan-out is still written from several
// threads.
inline void wake_all(std::vector<std::shared_ptr<Outbox>> idle) {
  constexpr std::size_t kPerHandler = 64;
  for (std::size_t at = 0; at < idle.size(); at += kPerHandler) {
    auto from = idle.begin() + static_cast<std::ptrdiff_t>(at);
    auto to = idle.begin() + static_cast<std::ptrdiff_t>(std::min(idle.size(), at + kPerHandler));
    std::vector<std::shared_ptr<Outbox>> part(std::make_move_iterator(from), std::make_move_iterator(to));
    boost::asio::defer(runtime::io(), [part = std::move(part)] {
      for (const auto& o : part) o->run_here();
    });
  }
}

}  // namespace kestrel::websocket_direct
