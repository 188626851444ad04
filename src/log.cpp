/*
 * Holds the process-wide sink and level filter as atomics, so that install, enabled and emit work
 * across threads without a lock.
 */
#include "log.hpp"

#include <atomic>

namespace kestrel::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
// Above Error (40), so no named level passes until install stores a filter.
std::atomic<int> g_filter{1000};
}  // namespace

bool install(Sink sink, Level filter) {
  Sink expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink)) return false;
  g_filter.store(static_cast<int>(filter));
  return true;
}

bool enabled(Level level) { return static_cast<int>(level) >= g_filter.load(std::memory_order_relaxed); }

void emit(std::string_view target, Level level, const char* file, int line, std::string message) {
  if (Sink s = g_sink.load(std::memory_order_acquire)) s(target, level, file, line, std::move(message));
}

}  // namespace kestrel::log
