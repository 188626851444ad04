// Once a WebSocket close has begun (a close frame either way, or a frame
// that broke the protocol), Beast waits for the peer to end the stream
// before the pending read, and every write queued behind it, completes. A
// peer that keeps the stream open would hold the link up for as long as it
// likes: the connection's owner watches for that here and cuts it off.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrel::net {

// How often the watch looks whether a close has begun.
inline constexpr std::chrono::milliseconds kClosePoll{250};

// One per connection, used on the connection's executor only.
struct CloseWatch {
  explicit CloseWatch(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  bool peer_closed = false;  // the peer sent a close frame
  bool cut_off = false;      // given up here, the close unfinished
  bool done = false;         // the connection is over: the watch ends
  void stop() {
    done = true;
    timer.cancel();
  }
};

// True once `closing` has held for `grace`; false when the watch was
// stopped first.
runtime::task<bool> close_overdue(std::shared_ptr<CloseWatch> watch, std::function<bool()> closing,
                                  std::chrono::steady_clock::duration grace);

// Sleeps on the watch's timer; false when the watch was stopped.
runtime::task<bool> close_watch_sleep(std::shared_ptr<CloseWatch> watch, std::chrono::steady_clock::duration d);

}  // namespace kestrel::net
