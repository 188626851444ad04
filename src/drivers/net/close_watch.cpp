/*
 * Polls a close condition on a timer until it has held long enough or the watch is stopped; both
 * coroutines share ownership of the watch, which keeps the timer alive across their waits.
 */
#include "drivers/net/close_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace kestrel::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

runtime::task<bool> close_watch_sleep(std::shared_ptr<CloseWatch> watch, Clock::duration d) {
  if (watch->done) co_return false;
  watch->timer.expires_after(d);
  // as_tuple hands the cancel from stop() back as a value instead of throwing it.
  co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // A wait that completed just before stop() still reads as stopped.
  co_return !watch->done;
}

runtime::task<bool> close_overdue(std::shared_ptr<CloseWatch> watch, std::function<bool()> closing,
                                  Clock::duration grace) {
  std::optional<Clock::time_point> since;
  for (;;) {
    auto slept = close_watch_sleep(watch, kClosePoll);
    if (!co_await std::move(slept)) co_return false;
    if (!closing()) {
      // The grace must pass unbroken: one poll that finds closing() false starts the count again.
      since.reset();
      continue;
    }
    auto now = Clock::now();
    if (!since) since = now;
    if (now - *since >= grace) co_return true;
  }
}

}  // namespace kestrel::net
