/*
 * Sorts accept errors into exhaustion and the rest, and keeps two separate states for exhaustion.
 * The pause grows with each such failure and accepted() clears it, while the line throttle runs on
 * the clock alone. So accepts that fail and succeed by turns go back to the short pause but still
 * can't flood the log.
 */
#include "drivers/net/accept_backoff.hpp"

#include "log.hpp"

#include <cerrno>

namespace kestrel::net {

namespace {
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{1000};
constexpr std::chrono::seconds kLineEvery{1};
}  // namespace

bool AcceptBackoff::exhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

std::chrono::milliseconds AcceptBackoff::failed(const boost::system::error_code& ec, const std::string& text) {
  if (!exhausted(ec)) {
    LOG_ERROR(target_, "{}: Error accepting connection: {}", name_, text);
    return {};
  }
  auto now = Clock::now();
  if (!logged_ || now - last_line_ >= kLineEvery) {
    if (unwritten_ == 0)
      LOG_ERROR(target_, "{}: Error accepting connection: {}", name_, text);
    else
      LOG_ERROR(target_, "{}: Error accepting connection: {} ({} more since the last line)", name_, text, unwritten_);
    logged_ = true;
    last_line_ = now;
    unwritten_ = 0;
  } else {
    ++unwritten_;
  }
  // Grows on each exhaustion failure, logged or not: 10, 20, 40 up to 640 ms, then 1000, since
  // 1280 is over the cap.
  pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
  return pause_;
}

runtime::task<bool> pause_unless_shutdown(runtime::SignalReceiver& shutdown, std::chrono::milliseconds pause) {
  auto stop = runtime::within(shutdown.wait(), pause);
  co_return (co_await std::move(stop)).has_value();
}

}  // namespace kestrel::net
