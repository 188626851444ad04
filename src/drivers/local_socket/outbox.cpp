#include "drivers/local_socket/outbox.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace kestrel::local_socket {

bool Outbox::push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(cond_.mutex());
    if (ended_) return false;
    if (!writing_ && queue_.empty()) {
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(line.size())) return true;
      // Partly written, would block, or failed: the writer takes the rest
      // (and reports a failure when its own write meets it).
      line.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    queue_.emplace_back(line);
    wake = true;
  }
  if (wake) cond_.notify_all();
  return true;
}

void Outbox::close() {
  {
    std::lock_guard lock(cond_.mutex());
    closed_ = true;
  }
  cond_.notify_all();
}

runtime::task<std::optional<std::deque<std::string>>> Outbox::next_batch() {
  co_await cond_.wait([this] { return !queue_.empty() || closed_; });
  std::lock_guard lock(cond_.mutex());
  if (queue_.empty()) co_return std::nullopt;
  std::deque<std::string> batch;
  batch.swap(queue_);
  writing_ = true;
  co_return batch;
}

void Outbox::batch_written() {
  std::lock_guard lock(cond_.mutex());
  writing_ = false;
}

void Outbox::writer_ended() {
  std::lock_guard lock(cond_.mutex());
  ended_ = true;
  queue_.clear();
}

}  // namespace kestrel::local_socket
