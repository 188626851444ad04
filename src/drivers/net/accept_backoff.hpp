// What an accept loop does after a failed accept. Running out of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail again at once, so
// the loop pauses, 10 ms doubling to 1 s, until a connection is accepted; the
// error line of such failures is written at most once a second per driver,
// with the number of failures it stands for. Any other failure is logged
// each time and the loop goes on at once.
#pragma once

#include "runtime/oneshot.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::net {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines go to `target` and begin with `name`.
  AcceptBackoff(std::string_view target, std::string name) : target_(target), name_(std::move(name)) {}

  // A failed accept whose error reads `text`: writes its line when due and
  // returns the pause before the next accept (zero: at once).
  std::chrono::milliseconds failed(const boost::system::error_code& ec, const std::string& text);

  // A connection was accepted: the next exhaustion starts from 10 ms again.
  void accepted() { pause_ = {}; }

  static bool exhausted(const boost::system::error_code& ec);

 private:
  std::string_view target_;
  std::string name_;
  std::chrono::milliseconds pause_{};
  Clock::time_point last_line_{};
  bool logged_ = false;
  std::uint64_t unwritten_ = 0;  // exhaustion failures since the last line
};

// Sleeps for the pause unless the shutdown signal comes first: true then.
runtime::task<bool> pause_unless_shutdown(runtime::SignalReceiver& shutdown, std::chrono::milliseconds pause);

}  // namespace kestrel::net
