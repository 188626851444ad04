// What an accept loop does after a failed accept. Running out of descriptors
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) would fail again at once, so
// the loop pauses, 10 ms doubling to 1 s, until a connection is accepted; the
// error line of such failures is written at most once a second per driver,
// with the number of failures it stands for. Any other failure is logged
// each time and the loop goes on at once.
#pragma once

#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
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

// The next connection of an accept loop (on a strand of its own), or nullopt
// once the shutdown signal comes, neither having priority. A failed accept
// goes to on_error, whose task writes what it must through the back-off and
// returns its pause; the pause is slept here, the shutdown still watched.
template <class Acceptor, class OnError>
runtime::task<std::optional<typename Acceptor::protocol_type::socket>> accept_next(Acceptor& listener,
                                                                                   runtime::SignalReceiver& shutdown,
                                                                                   AcceptBackoff& backoff,
                                                                                   OnError& on_error) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    // Named first: the compiler destroys temporaries of a co_await twice.
    auto peer_strand = boost::asio::make_strand(runtime::io());
    auto stop = shutdown.wait();
    auto accept = listener.async_accept(peer_strand, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto event = co_await runtime::select_random(std::move(stop), std::move(accept));
    if (event.index() == 0) co_return std::nullopt;
    auto [ec, socket] = std::move(std::get<1>(event));
    if (!ec) {
      backoff.accepted();
      co_return Socket(std::move(socket));
    }
    auto failed = on_error(ec);
    std::chrono::milliseconds pause = co_await std::move(failed);
    if (pause.count() && co_await pause_unless_shutdown(shutdown, pause)) co_return std::nullopt;
  }
}

}  // namespace kestrel::net
