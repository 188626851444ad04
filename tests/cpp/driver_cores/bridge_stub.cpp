// The link seam that replaces the Python layer: the hand-over to the engine
// records each envelope per source, references are inert, and entry points
// that only the interpreter calls abort.
#include "python/async_bridge.hpp"
#include "python/registrations/registrations.hpp"
#include "python/ipc_manager.hpp"
#include "python/args.hpp"
#include "python/ref.hpp"
#include "support.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

[[noreturn]] void not_without_python(const char* what) {
  std::fprintf(stderr, "%s called in a test without Python\n", what);
  std::abort();
}

std::mutex g_mutex;
std::condition_variable g_changed;
std::map<std::string, std::vector<std::string>> g_delivered;  // guarded by g_mutex

void record(const std::string& source, std::string json) {
  {
    std::lock_guard lock(g_mutex);
    g_delivered[source].push_back(std::move(json));
  }
  g_changed.notify_all();
}

// Stands for the engine's coroutine function; only its address is used.
PyObject g_callback_object{};

}  // namespace

namespace kestrel::driver_cores {

py::SharedRef callback() {
  static const py::SharedRef shared = std::make_shared<const py::Ref>(py::Ref::steal(&g_callback_object));
  return shared;
}

std::vector<std::string> delivered(const std::string& source) {
  std::lock_guard lock(g_mutex);
  auto it = g_delivered.find(source);
  return it == g_delivered.end() ? std::vector<std::string>{} : it->second;
}

bool wait_delivered(const std::string& source, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  return g_changed.wait_for(lock, limit, [&] { return g_delivered[source].size() >= n; });
}

}  // namespace kestrel::driver_cores

// --- the bridge -------------------------------------------------------------------

namespace kestrel {

PyObject* capture_event_loop(PyObject*, PyObject*) { not_without_python("capture_event_loop"); }
const char* const capture_event_loop_doc = "";

py::SharedRef clone_pyobject(PyObject*) { not_without_python("clone_pyobject"); }

std::optional<std::string> schedule_python_async_callback(const py::SharedRef& callback, std::string message_json,
                                                          std::string source) {
  if (!callback) not_without_python("schedule_python_async_callback without a callback");
  record(source, std::move(message_json));
  return std::nullopt;
}

void queue_for_python(py::SharedRef callback, std::string message_json, std::string source, DeliveryErrorSink,
                      std::string) {
  if (!callback) not_without_python("queue_for_python without a callback");
  record(source, std::move(message_json));
}

runtime::task<void> flush_to_python() { co_return; }

runtime::task<void> deliver_to_python(py::SharedRef callback, std::string message_json, std::string source,
                                      DeliveryErrorSink, std::string) {
  if (!callback) not_without_python("deliver_to_python without a callback");
  record(source, std::move(message_json));
  co_return;
}

runtime::task<std::optional<std::string>> deliver_and_report(py::SharedRef callback, std::string message_json,
                                                             std::string source) {
  if (!callback) not_without_python("deliver_and_report without a callback");
  record(source, std::move(message_json));
  co_return std::nullopt;
}

}  // namespace kestrel

// --- references and the interpreter ------------------------------------------------

namespace kestrel::py {

bool gil_held_here() { return false; }
void release_deferred() {}
void decref_soon(PyObject*) {}  // the stand-in callback is never freed
bool interpreter_alive() { return true; }
PythonEntry::PythonEntry() : entered_(true) {}
PythonEntry::~PythonEntry() = default;
bool install_exit_hook() { not_without_python("install_exit_hook"); }
std::string take_error_text() { not_without_python("take_error_text"); }

}  // namespace kestrel::py
