/*
 * Builds one leaked Shared object on first use and hands out its parts: the I/O context run by
 * detached worker threads, and a separate pool for blocking calls. Exceptions that leave a handler
 * are caught in the worker loop and logged through report_escaped. As the object is never
 * destroyed, the workers' pointer to it stays valid.
 */
#include "runtime/runtime.hpp"

#include "log.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace kestrel::runtime {

namespace {

struct Shared {
  asio::io_context ctx;
  // Keeps run() from returning while no work is queued, which would end the workers.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  asio::thread_pool blocking{4};

  Shared() {
    // hardware_concurrency may return 0 when the count is unknown.
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        for (;;) {
          try {
            // An exception from a handler leaves run(), which may then be called again without a
            // restart.
            ctx.run();
            return;
          } catch (...) {
            report_escaped(std::current_exception(), "handler");
          }
        }
      }).detach();
    }
  }
};

Shared& shared() {
  // Deliberately leaked: the runtime outlives the interpreter.
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

asio::io_context& io() { return shared().ctx; }

asio::any_io_executor executor() { return shared().ctx.get_executor(); }

asio::thread_pool& blocking_pool() { return shared().blocking; }

// Rethrows e to learn its type, so e must not be null.
void report_escaped(std::exception_ptr e, const char* what) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::emit(log::targets::runtime, log::Level::Error, __FILE__, __LINE__,
              std::string("Unhandled error in runtime ") + what + ": " + ex.what());
  } catch (...) {
    log::emit(log::targets::runtime, log::Level::Error, __FILE__, __LINE__,
              std::string("Unhandled error in runtime ") + what);
  }
}

}  // namespace kestrel::runtime
