// Hands a server's inbound envelopes to the bridge in arrival order, taking
// the interpreter lock once for everything queued meanwhile: while one task
// waits for the lock, envelopes from every connection pile up behind it and
// then go over together, instead of each connection waiting for the lock on
// its own.
#pragma once

#include "async_bridge.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kestrel::websocket_direct {

struct Delivery {
  py::SharedRef callback;
  std::string text;
  std::string source;
  std::string name;           // for the error line
  std::string connection_id;  // for the error line; empty: a status event
};

class Deliverer : public std::enable_shared_from_this<Deliverer> {
 public:
  void push(Delivery d) {
    bool start;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(d));
      start = !busy_;
      busy_ = true;
    }
    if (start) {
      auto self = shared_from_this();
      boost::asio::post(runtime::executor(), [self] { self->run(); });
    }
  }

 private:
  void run() {
    std::deque<Delivery> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          busy_ = false;
          return;
        }
        batch.swap(queue_);
      }
      py::PythonEntry entry;  // once for the batch; the bridge nests inside it
      for (Delivery& d : batch) {
        auto err = schedule_python_async_callback(d.callback, std::move(d.text), std::move(d.source));
        if (err && d.connection_id.empty())
          LOG_ERROR(log::targets::websocket_direct, "{}: Error scheduling engine transport callback: {}", d.name, *err);
        else if (err)
          LOG_ERROR(log::targets::websocket_direct, "{}: Error scheduling message callback for {}: {}", d.name,
                    d.connection_id, *err);
      }
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::deque<Delivery> queue_;  // guarded by mutex_
  bool busy_ = false;
};

}  // namespace kestrel::websocket_direct
