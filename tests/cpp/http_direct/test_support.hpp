// Shared by the handler and server tests: a log sink that records lines and
// a sink that records envelopes instead of calling the engine.
#pragma once

#include "drivers/http_direct/handler.hpp"
#include "log.hpp"
#include "report_sink.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace kestrel::http_direct::testing {

struct LogLine {
  log::Level level;
  std::string text;
};

inline std::mutex g_log_mutex;
inline std::vector<LogLine> g_log;

inline void record(std::string_view target, log::Level level, const char*, int, std::string message) {
  if (target != log::targets::http_direct) return;
  std::lock_guard lock(g_log_mutex);
  g_log.push_back({level, std::move(message)});
}

inline void install_log() {
  static bool once = (log::install(record, log::Level::Debug), true);
  (void)once;
  std::lock_guard lock(g_log_mutex);
  g_log.clear();
}

inline std::vector<LogLine> log_lines() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}

class RecordingSink final : public kestrel::testing::ReportSink {
 public:
  explicit RecordingSink(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  runtime::task<std::optional<std::string>> deliver_and_report(std::string json, std::string source, DeliveryErrorLog,
                                                               std::string, std::shared_ptr<void> keep) const override {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(keep));
    delivered_.push_back(std::move(json));
    sources_.push_back(std::move(source));
    co_return failure_;
  }
  // Lets go of what the deliveries asked to keep, as the host does once it
  // has the envelopes.
  void release_kept() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }
  std::vector<std::string> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  // The source of each delivery: the driver's name.
  std::vector<std::string> sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
  }

 private:
  std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> delivered_;
  mutable std::vector<std::string> sources_;
  mutable std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace kestrel::http_direct::testing
