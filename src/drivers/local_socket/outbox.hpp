// A client's outbound lines. A line for an idle client is written at once by
// the publishing thread (no hand-off, no copy); otherwise it is queued, and
// the client's writer task writes the queue out in order. Unbounded: pushing
// never waits.
#pragma once

#include "runtime/condition.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::local_socket {

class Outbox {
 public:
  explicit Outbox(int fd) : fd_(fd) {}

  // False once the writer has ended (the line is dropped).
  bool push(std::string_view line);
  // No more lines will come: the writer ends once the queue is written.
  void close();

  // Writer side: the next lines to write, or nullopt when closed and empty.
  runtime::task<std::optional<std::deque<std::string>>> next_batch();
  void batch_written();
  void writer_ended();

 private:
  int fd_;
  runtime::Condition cond_;
  std::deque<std::string> queue_;  // everything below guarded by cond_.mutex()
  bool writing_ = false;
  bool closed_ = false;
  bool ended_ = false;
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
  bool push(std::string_view line) { return box_->push(line); }

 private:
  std::shared_ptr<Outbox> box_;
};

}  // namespace kestrel::local_socket
