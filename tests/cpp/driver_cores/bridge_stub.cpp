// The inbound sink the drivers are given in place of the engine: it records
// each envelope per source as it is handed over.
#include "support.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

namespace kestrel::driver_cores {

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
// Nothing removes entries, so counts for a source add up over the life of the process.
std::map<std::string, std::vector<std::string>> g_delivered;  // guarded by g_mutex

void record(const std::string& source, std::string json) {
  {
    std::lock_guard lock(g_mutex);
    g_delivered[source].push_back(std::move(json));
  }
  // Notifies after the lock's scope has closed, so a woken waiter need not block on a mutex still
  // held here. All waiters are woken because they may be waiting for different sources.
  g_changed.notify_all();
}

// The methods are const and the object holds no state; what they receive goes to the globals
// above.
class RecordingSink final : public InboundSink {
 public:
  bool alive() const override { return true; }
  void queue(std::string message_json, std::string source, DeliveryErrorLog, std::string) const override {
    record(source, std::move(message_json));
  }
  // Has nothing to wait for, as queue() records each envelope before it returns.
  runtime::task<void> flush() const override { co_return; }
  runtime::task<void> deliver(std::string message_json, std::string source, DeliveryErrorLog,
                              std::string) const override {
    record(source, std::move(message_json));
    co_return;
  }
  runtime::task<std::optional<std::string>> deliver_and_report(std::string message_json, std::string source,
                                                               DeliveryErrorLog, std::string,
                                                               std::shared_ptr<void>) const override {
    record(source, std::move(message_json));
    co_return std::nullopt;
  }
};

}  // namespace

// Every caller gets the same sink, created on first use, so tests stay apart only by using
// different source names.
InboundHandle sink() {
  static const InboundHandle shared = std::make_shared<const RecordingSink>();
  return shared;
}

// Returns a copy made under the lock; an unknown source gives an empty list and adds no entry.
std::vector<std::string> delivered(const std::string& source) {
  std::lock_guard lock(g_mutex);
  auto it = g_delivered.find(source);
  return it == g_delivered.end() ? std::vector<std::string>{} : it->second;
}

// Here n is the total ever recorded for the source, not the number arriving during the call.
// Returns false if the limit passes first. The lookup may add an empty entry, which is allowed
// because the predicate runs with the lock held.
bool wait_delivered(const std::string& source, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, limit, [&] { return g_delivered[source].size() >= n; });
}

}  // namespace kestrel::driver_cores
