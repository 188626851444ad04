// A client's outbound lines. Pushing only queues (it never waits); the
// driver's flusher writes each queued outbox without waiting, and what the
// socket does not take at once is left to the client's writer task, which
// writes it out in order. Lines queued while a write is under way go out
// together in the next one.
#pragma once

#include "runtime/condition.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::local_socket {

class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd) {}

  // One line shared by every outbox it is queued in.
  using Line = std::shared_ptr<const std::string>;
  using Lines = std::deque<Line>;

  enum class Pushed { Queued, NeedsFlush, Closed };
  // Queues a line. NeedsFlush: nobody is writing this outbox yet, so the
  // caller hands it to the flusher. Closed: the writer has ended (dropped).
  Pushed push(const Line& line);
  // Writes what is queued as far as the socket takes it without waiting and
  // wakes the writer for the rest. Does nothing while the writer is writing.
  // True when lines came in meanwhile: the outbox needs another flush.
  bool flush();
  // No more lines will come: the writer ends once the queue is written.
  void close();

  // Writer side: the next lines to write, or nullopt when closed and empty.
  runtime::task<std::optional<Lines>> next_batch();
  void batch_written();
  void writer_ended();

 private:
  int fd_;
  runtime::Condition cond_;
  Lines queue_;                    // everything below guarded by cond_.mutex()
  std::size_t front_written_ = 0;  // bytes of the first line already sent
  bool writing_ = false;
  bool flush_pending_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

// message_json and its newline, in a string allocated to exactly that size
// (appending to message_json itself would double its allocation, so that a
// queued line would hold twice its size).
std::string outbound_line(std::string_view message_json);

// Collects the outboxes a fan-out left queued and writes them on the runtime,
// off the publishing task, so that a publisher that keeps coming back while a
// pass is running has its lines sent together.
class Flusher : public std::enable_shared_from_this<Flusher> {
 public:
  void add(std::shared_ptr<Outbox> box);  // call flush_soon() after a round of add()
  void flush_soon();

 private:
  runtime::task<void> run();
  std::mutex mutex_;
  std::vector<std::shared_ptr<Outbox>> dirty_;  // guarded by mutex_
  bool running_ = false;                        // guarded by mutex_
};

// The publishing side, held in the client table; dropping it closes the outbox.
class OutboxSender {
 public:
  explicit OutboxSender(std::shared_ptr<Outbox> box) : box_(std::move(box)) {}
  OutboxSender(OutboxSender&&) noexcept = default;
  OutboxSender& operator=(OutboxSender&& o) noexcept {
    if (this != &o) {
      if (box_) box_->close();
      box_ = std::move(o.box_);
    }
    return *this;
  }
  ~OutboxSender() {
    if (box_) box_->close();
  }
  const std::shared_ptr<Outbox>& box() const { return box_; }

 private:
  std::shared_ptr<Outbox> box_;
};

}  // namespace kestrel::local_socket
