#include "drivers/local_socket/outbox.hpp"

#include "runtime/parallel.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>

namespace kestrel::local_socket {

namespace asio = boost::asio;

namespace {
// A pass spreads its sends over up to this many threads, each taking at
// least this many clients: on a busy machine, waking more threads for a pass
// costs more than it saves, and a longer pass lets more lines go out together.
constexpr std::size_t kSendThreads = 8;
constexpr std::size_t kClientsPerThread = 50;
constexpr std::size_t kMaxIov = 64;
}  // namespace

Outbox::Pushed Outbox::push(const Line& line) {
  std::lock_guard lock(cond_.mutex());
  if (ended_) return Pushed::Closed;
  queue_.push_back(line);
  if (writing_ || flush_pending_) return Pushed::Queued;
  flush_pending_ = true;
  return Pushed::NeedsFlush;
}

bool Outbox::flush() {
  Lines batch;
  std::size_t skip;
  {
    std::lock_guard lock(cond_.mutex());
    flush_pending_ = false;
    if (ended_ || writing_ || queue_.empty()) return false;
    batch.swap(queue_);
    skip = front_written_;
    front_written_ = 0;
    writing_ = true;
  }
  // Sent without the lock, so that publishers are never held up by a send.
  while (!batch.empty()) {
    iovec iov[kMaxIov];
    std::size_t count = std::min(batch.size(), kMaxIov);
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view line = *batch[i];
      if (i == 0) line.remove_prefix(skip);
      iov[i] = {const_cast<char*>(line.data()), line.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Would block or failed: the writer takes the rest (and reports a
    // failure when its own write meets it).
    if (n <= 0) break;
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      std::size_t rest = batch.front()->size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      skip = 0;
      batch.pop_front();
    }
    if (skip > 0) break;  // the socket is full
  }
  bool wake, again = false;
  {
    std::lock_guard lock(cond_.mutex());
    writing_ = false;
    bool rest = !batch.empty();
    if (rest) {
      // Back in front of what was queued meanwhile.
      for (auto& line : queue_) batch.push_back(std::move(line));
      queue_.swap(batch);
      front_written_ = skip;
    } else if (!queue_.empty()) {
      flush_pending_ = true;
      again = true;
    }
    wake = rest || closed_;
  }
  if (wake) cond_.notify_all();
  return again;
}

std::string outbound_line(std::string_view message_json) {
  std::string line(message_json.size() + 1, '\n');
  message_json.copy(line.data(), message_json.size());
  return line;
}

void Outbox::close() {
  {
    std::lock_guard lock(cond_.mutex());
    closed_ = true;
  }
  cond_.notify_all();
}

runtime::task<std::optional<Outbox::Lines>> Outbox::next_batch() {
  for (;;) {
    // Not while the flusher is sending: it wakes this writer when it is done
    // and has left something.
    co_await cond_.wait([this] { return !writing_ && (!queue_.empty() || closed_); });
    std::lock_guard lock(cond_.mutex());
    // The flusher may have taken the lines since the wait ended.
    if (writing_) continue;
    if (queue_.empty()) {
      if (closed_) co_return std::nullopt;
      continue;
    }
    Lines batch;
    batch.swap(queue_);
    if (front_written_ > 0) {
      batch.front() = std::make_shared<const std::string>(batch.front()->substr(front_written_));
      front_written_ = 0;
    }
    writing_ = true;
    co_return batch;
  }
}

void Outbox::batch_written() {
  std::lock_guard lock(cond_.mutex());
  writing_ = false;
}

void Outbox::writer_ended() {
  std::lock_guard lock(cond_.mutex());
  ended_ = true;
  queue_.clear();
  front_written_ = 0;
}

void Flusher::add(std::shared_ptr<Outbox> box) {
  std::lock_guard lock(mutex_);
  dirty_.push_back(std::move(box));
}

void Flusher::flush_soon() {
  {
    std::lock_guard lock(mutex_);
    if (running_ || dirty_.empty()) return;
    running_ = true;
  }
  // Posted, so that the publisher goes on while the pass runs.
  asio::post(runtime::executor(), [self = shared_from_this()] { runtime::spawn(self->run()); });
}

runtime::task<void> Flusher::run() {
  for (;;) {
    std::vector<std::shared_ptr<Outbox>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(dirty_);
      if (batch.empty()) {
        running_ = false;
        co_return;
      }
    }
    // An outbox that got more lines while it was being sent goes round again.
    std::function<void(std::size_t, std::size_t)> pass = [this, &batch](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (batch[i]->flush()) add(batch[i]);
    };
    co_await runtime::parallel_for(batch.size(), kSendThreads, kClientsPerThread, std::move(pass));
    // Lets other work on this thread run between passes of a steady stream.
    co_await asio::post(runtime::executor(), asio::use_awaitable);
  }
}

}  // namespace kestrel::local_socket
