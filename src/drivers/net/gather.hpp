// A stream layer under the WebSocket stream that gathers what is written and
// hands it to the transport in as few writes as it can. A write completes
// once its bytes are gathered (on the caller's strand, without a thread
// hand-over); one flush at a time runs below. So a run of queued frames
// leaves in one system call instead of one each.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kestrel::net {

// Past this many gathered bytes a write waits for the flush under way.
inline constexpr std::size_t kGatherLimit = 1u << 20;

struct GatherState {
  std::vector<char> pending;  // gathered, not yet handed to the transport
  std::vector<char> writing;  // being written by the flush under way
  bool flushing = false;
  bool gone = false;  // the stream was destroyed
  bool held = false;  // gathered writes stay until the hold is released
  boost::system::error_code error;
  std::chrono::steady_clock::time_point flush_started{};
  std::vector<std::function<void()>> waiting;  // writes waiting for room
  std::vector<std::function<void()>> drained;  // waiting for everything to be written
};

template <class Next>
class GatheringStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
  GatheringStream(GatheringStream&&) = delete;
  ~GatheringStream() { state_->gone = true; }

  Next& next_layer() { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  const std::shared_ptr<GatherState>& state() const { return state_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          auto s = state_;
          std::size_t n = 0;
          if (!s->error) {
            n = boost::asio::buffer_size(b);
            std::size_t at = s->pending.size();
            s->pending.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(s->pending.data() + at, n), b);
            flush();
          }
          auto ready = std::make_shared<decltype(handler)>(std::move(handler));
          auto complete = [ex, ready, s, n] {
            boost::asio::post(ex, [ready, s, n] { (*ready)(s->error, s->error ? 0 : n); });
          };
          if (!s->error && s->pending.size() + s->writing.size() > kGatherLimit)
            s->waiting.push_back(std::move(complete));
          else
            complete();
        },
        token, buffers);
  }

  // While held, writes are gathered but nothing reaches the transport, so
  // what the WebSocket layer wrote can still be edited in gather_buffer().
  void hold() { state_->held = true; }
  void release_hold() {
    state_->held = false;
    flush();
  }

  // Whole frames put together outside the WebSocket layer are appended
  // here; they leave after everything gathered before them.
  std::vector<char>& gather_buffer() { return state_->pending; }

  // Whole frames written without waiting: when nothing gathered is still to
  // go, the transport takes what it can at once (one gathered system call)
  // and only the rest is gathered and flushed. True when all of it is
  // written; otherwise wait with async_flush. The transport must be in
  // non-blocking mode.
  template <class Buffers>
  bool write_now(const Buffers& buffers) {
    auto& s = *state_;
    std::size_t written = 0;
    if (!s.error && !s.flushing && !s.held && s.pending.empty()) {
      boost::system::error_code ec;
      written = next_.write_some(buffers, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        written = 0;
      } else if (ec) {
        s.error = ec;
        return false;
      }
    }
    if (s.error) return false;
    std::size_t skip = written;
    bool all = true;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      b += skip;
      skip = 0;
      const char* p = static_cast<const char*>(b.data());
      s.pending.insert(s.pending.end(), p, p + b.size());
      all = false;
    }
    if (!all) flush();
    return all;
  }

  // Hands what is gathered to the transport; completes once all of it has
  // been written, or with the first failure.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          auto ready = std::make_shared<decltype(handler)>(std::move(handler));
          auto s = state_;
          flush();
          after_flush([ex, ready, s] { boost::asio::post(ex, [ready, s] { (*ready)(s->error); }); });
        },
        token);
  }

  // Runs f once everything gathered so far has been written (or failed).
  void after_flush(std::function<void()> f) {
    if (!state_->flushing)
      f();
    else
      state_->drained.push_back(std::move(f));
  }

 private:
  void flush() {
    auto s = state_;
    if (s->flushing || s->pending.empty() || s->error || s->held) return;
    s->flushing = true;
    s->flush_started = std::chrono::steady_clock::now();
    std::swap(s->pending, s->writing);
    boost::asio::async_write(next_, boost::asio::buffer(s->writing),
                             [this, s](boost::system::error_code ec, std::size_t) {
                               s->flushing = false;
                               s->writing.clear();
                               if (ec) s->error = ec;
                               if (s->gone) return;
                               flush();
                               bool room = s->error || s->pending.size() + s->writing.size() <= kGatherLimit;
                               if (room) release(s->waiting);
                               if (!s->flushing) release(s->drained);
                             });
  }

  static void release(std::vector<std::function<void()>>& list) {
    auto ready = std::move(list);
    list.clear();
    for (auto& f : ready) f();
  }

  Next next_;
  std::shared_ptr<GatherState> state_ = std::make_shared<GatherState>();
};

// The WebSocket layer closes the transport through these, after what is
// gathered has gone out (the close frame among it).
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.after_flush([role, &stream, h] {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*h));
  });
}

template <class Next>
void teardown(boost::beast::role_type role, GatheringStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace kestrel::net
