#include "async_bridge.hpp"

#include "log.hpp"
#include "runtime/condition.hpp"

#include <deque>
#include <vector>

namespace kestrel {

namespace {

// EVENT_LOOP: set once under the GIL, never released.
PyObject* g_event_loop = nullptr;

// Cached callables, looked up once under the GIL.
PyObject* g_json_loads = nullptr;
PyObject* g_run_coroutine_threadsafe = nullptr;

bool load_callables() {
  if (g_json_loads && g_run_coroutine_threadsafe) return true;
  py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
  if (!json) return false;
  py::Ref loads = py::Ref::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return false;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  py::Ref run = py::Ref::steal(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe"));
  if (!run) return false;
  g_json_loads = loads.release();
  g_run_coroutine_threadsafe = run.release();
  return true;
}

}  // namespace

const char* const capture_event_loop_doc =
    "capture_event_loop()\n--\n\n"
    "Capture the running Python asyncio event loop for use by Kestrel async callbacks.\n"
    "Must be called from within an active asyncio event loop (e.g., from an async function).";

PyObject* capture_event_loop(PyObject*, PyObject*) {
  py::HostCall host;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return nullptr;
  if (!g_event_loop) g_event_loop = loop.release();
  Py_RETURN_NONE;
}

py::SharedRef clone_pyobject(PyObject* object) {
  if (!py::interpreter_alive()) return nullptr;
  py::PythonEntry entry;
  if (!entry) return nullptr;
  return std::make_shared<const py::Ref>(py::Ref::borrow(object));
}

namespace {

// Steps 3 to 7 of the hand-over, with the GIL held.
std::optional<std::string> schedule_held(const py::SharedRef& callback, const std::string& message_json,
                                         const std::string& source) {
  if (!g_event_loop) return std::string("RuntimeError: Python event loop not captured. Call capture_event_loop() first.");
  if (!load_callables()) return py::take_error_text();

  py::Ref text = py::Ref::steal(py::to_str(message_json));
  if (!text) return py::take_error_text();
  py::Ref value = py::Ref::steal(PyObject_CallFunctionObjArgs(g_json_loads, text.get(), nullptr));
  if (!value) return py::take_error_text();
  py::Ref name = py::Ref::steal(py::to_str(source));
  if (!name) return py::take_error_text();
  py::Ref coro = py::Ref::steal(PyObject_CallFunctionObjArgs(callback->get(), value.get(), name.get(), nullptr));
  if (!coro) return py::take_error_text();
  py::Ref future = py::Ref::steal(
      PyObject_CallFunctionObjArgs(g_run_coroutine_threadsafe, coro.get(), g_event_loop, nullptr));
  if (!future) {
    std::string error = py::take_error_text();
    // Close a refused coroutine so it is not reported as never awaited.
    if (PyObject_HasAttrString(coro.get(), "close") && PyObject_HasAttrString(coro.get(), "cr_frame")) {
      py::Ref::steal(PyObject_CallMethod(coro.get(), "close", nullptr));
      PyErr_Clear();
    }
    return error;
  }
  return std::nullopt;
}

void log_finalized(const std::string& source) {
  LOG_DEBUG(log::targets::async_bridge, "{}: Python interpreter is finalized; dropping incoming message", source);
}

// Deliveries from every driver, handed to Python in batches by one drainer at
// a time, so runtime threads do not queue up on the GIL one envelope each.
struct Pending {
  py::SharedRef callback;
  std::string message_json;
  std::string source;
  DeliveryErrorSink on_error;
  std::string context;
};

constexpr std::size_t kHighWater = 4096;  // submitters wait above this
constexpr std::size_t kBatchesPerTurn = 64;

runtime::Condition g_pending_cond;
std::deque<Pending> g_pending;  // guarded by g_pending_cond.mutex()
bool g_draining = false;        // guarded by g_pending_cond.mutex()

runtime::task<void> drain_turn();

// Hands batches to Python until the queue is empty or the turn is used up;
// a turn that ends with work left starts the next one as a task of its own.
void drain_batches() {
  for (std::size_t turn = 0;; ++turn) {
    std::deque<Pending> batch;
    {
      std::lock_guard lock(g_pending_cond.mutex());
      if (g_pending.empty()) {
        g_draining = false;
        return;
      }
      if (turn == kBatchesPerTurn) {
        runtime::spawn(drain_turn());
        return;
      }
      batch.swap(g_pending);
    }
    g_pending_cond.notify_all();
    std::vector<std::pair<const Pending*, std::string>> failures;
    {
      py::PythonEntry entry;
      for (const Pending& p : batch) {
        if (!entry || !py::interpreter_alive()) {
          log_finalized(p.source);
          continue;
        }
        if (auto err = schedule_held(p.callback, p.message_json, p.source)) failures.emplace_back(&p, std::move(*err));
      }
    }
    for (auto& [p, err] : failures) p->on_error(p->context, err);
  }
}

runtime::task<void> drain_turn() {
  drain_batches();
  co_return;
}

}  // namespace

std::optional<std::string> schedule_python_async_callback(const py::SharedRef& callback, std::string message_json,
                                                          std::string source) {
  if (!py::interpreter_alive()) {
    log_finalized(source);
    return std::nullopt;
  }
  py::PythonEntry entry;
  if (!entry) {
    log_finalized(source);
    return std::nullopt;
  }
  return schedule_held(callback, message_json, source);
}

void queue_for_python(py::SharedRef callback, std::string message_json, std::string source,
                      DeliveryErrorSink on_error, std::string context) {
  std::lock_guard lock(g_pending_cond.mutex());
  g_pending.push_back(
      Pending{std::move(callback), std::move(message_json), std::move(source), on_error, std::move(context)});
}

runtime::task<void> flush_to_python() {
  bool drain;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    if (g_pending.empty()) co_return;
    drain = !g_draining;
    g_draining = true;
  }
  if (drain) {
    drain_batches();
    co_return;
  }
  co_await g_pending_cond.wait([] { return g_pending.size() <= kHighWater; });
}

runtime::task<void> deliver_to_python(py::SharedRef callback, std::string message_json, std::string source,
                                      DeliveryErrorSink on_error, std::string context) {
  queue_for_python(std::move(callback), std::move(message_json), std::move(source), on_error, std::move(context));
  co_await flush_to_python();
}

}  // namespace kestrel
