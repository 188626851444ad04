#include "async_bridge.hpp"

#include "log.hpp"
#include "runtime/condition.hpp"
#include "runtime/oneshot.hpp"

#include <deque>
#include <vector>

namespace kestrel {

namespace {

// EVENT_LOOP: set once under the GIL, never released.
PyObject* g_event_loop = nullptr;

// Cached callables, looked up once under the GIL.
PyObject* g_json_loads = nullptr;
PyObject* g_run_coroutine_threadsafe = nullptr;
PyObject* g_iscoroutine = nullptr;

bool load_callables() {
  if (g_json_loads && g_run_coroutine_threadsafe && g_iscoroutine) return true;
  py::Ref json = py::Ref::steal(PyImport_ImportModule("json"));
  if (!json) return false;
  py::Ref loads = py::Ref::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return false;
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  py::Ref run = py::Ref::steal(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe"));
  if (!run) return false;
  py::Ref iscoroutine = py::Ref::steal(PyObject_GetAttrString(asyncio.get(), "iscoroutine"));
  if (!iscoroutine) return false;
  g_json_loads = loads.release();
  g_run_coroutine_threadsafe = run.release();
  g_iscoroutine = iscoroutine.release();
  return true;
}

// Closes a coroutine that will never run, so it is not reported as never
// awaited. GIL held; anything else is left alone.
void close_coroutine(PyObject* coro) {
  if (PyObject_HasAttrString(coro, "close") && PyObject_HasAttrString(coro, "cr_frame")) {
    py::Ref::steal(PyObject_CallMethod(coro, "close", nullptr));
    PyErr_Clear();
  }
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
    close_coroutine(coro.get());
    return error;
  }
  return std::nullopt;
}

void log_finalized(const std::string& source) {
  LOG_DEBUG(log::targets::async_bridge, "{}: Python interpreter is finalized; dropping incoming message", source);
}

// --- batched hand-over ------------------------------------------------------------
//
// Deliveries from every driver go through one queue. One drainer at a time
// takes the GIL for a whole batch: it parses each envelope and calls the
// callback as the single hand-over does, then hands all the batch's
// coroutines to the loop with one call_soon_threadsafe, where each becomes a
// task. A task's outcome is retrieved and dropped, as the discarded future of
// run_coroutine_threadsafe would leave it.

struct Pending {
  py::SharedRef callback;
  std::string message_json;
  std::string source;
  DeliveryErrorSink on_error = nullptr;
  std::string context;
  runtime::OneshotSender<std::optional<std::string>> reply;  // when the caller waits for the outcome
};

constexpr std::size_t kHighWater = 4096;  // submitters wait above this
constexpr std::size_t kBatchesPerTurn = 64;

runtime::Condition g_pending_cond;
std::deque<Pending> g_pending;  // guarded by g_pending_cond.mutex()
bool g_draining = false;        // guarded by g_pending_cond.mutex()

// Done-callback of each task: marks its outcome as retrieved.
PyObject* forget_outcome(PyObject*, PyObject* task) {
  py::HostCall host;
  py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(task, "cancelled", nullptr));
  if (cancelled && PyObject_IsTrue(cancelled.get()) == 0) py::Ref::steal(PyObject_CallMethod(task, "exception", nullptr));
  PyErr_Clear();
  Py_RETURN_NONE;
}

// On the loop's thread: one task per coroutine of the batch.
PyObject* start_tasks(PyObject*, PyObject* coros) {
  py::HostCall host;
  static PyMethodDef forget_def = {"_kestrel_forget_outcome", forget_outcome, METH_O, nullptr};
  static PyObject* forget = PyCFunction_New(&forget_def, nullptr);
  Py_ssize_t n = PyList_Size(coros);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* coro = PyList_GetItem(coros, i);
    py::Ref task = py::Ref::steal(PyObject_CallMethod(g_event_loop, "create_task", "O", coro));
    if (task && forget) py::Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", forget));
    if (!task) close_coroutine(coro);
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

PyMethodDef start_tasks_def = {"_kestrel_start_tasks", start_tasks, METH_O, nullptr};

// Steps 3 to 5 for one envelope; the coroutine goes to coros. GIL held.
std::optional<std::string> prepare_held(const Pending& p, PyObject* coros) {
  if (!g_event_loop) return std::string("RuntimeError: Python event loop not captured. Call capture_event_loop() first.");
  if (!load_callables()) return py::take_error_text();
  py::Ref text = py::Ref::steal(py::to_str(p.message_json));
  if (!text) return py::take_error_text();
  py::Ref value = py::Ref::steal(PyObject_CallFunctionObjArgs(g_json_loads, text.get(), nullptr));
  if (!value) return py::take_error_text();
  py::Ref name = py::Ref::steal(py::to_str(p.source));
  if (!name) return py::take_error_text();
  py::Ref coro = py::Ref::steal(PyObject_CallFunctionObjArgs(p.callback->get(), value.get(), name.get(), nullptr));
  if (!coro) return py::take_error_text();
  py::Ref is_coro = py::Ref::steal(PyObject_CallFunctionObjArgs(g_iscoroutine, coro.get(), nullptr));
  if (!is_coro) return py::take_error_text();
  if (PyObject_IsTrue(is_coro.get()) != 1) return std::string("TypeError: A coroutine object is required");
  if (PyList_Append(coros, coro.get()) < 0) return py::take_error_text();
  return std::nullopt;
}

// Hands one batch to Python; one outcome per item.
std::vector<std::optional<std::string>> hand_over(const std::deque<Pending>& batch) {
  std::vector<std::optional<std::string>> outcomes(batch.size());
  py::PythonEntry entry;
  if (!entry || !py::interpreter_alive()) {
    for (const Pending& p : batch) log_finalized(p.source);
    return outcomes;
  }
  py::Ref coros = py::Ref::steal(PyList_New(0));
  if (!coros) {
    std::string error = py::take_error_text();
    for (auto& o : outcomes) o = error;
    return outcomes;
  }
  std::vector<std::size_t> scheduled;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcomes[i] = prepare_held(batch[i], coros.get());
    if (!outcomes[i]) scheduled.push_back(i);
  }
  if (scheduled.empty()) return outcomes;
  static PyObject* start = PyCFunction_New(&start_tasks_def, nullptr);
  py::Ref handle = start ? py::Ref::steal(PyObject_CallMethod(g_event_loop, "call_soon_threadsafe", "OO", start,
                                                              coros.get()))
                         : py::Ref();
  if (!handle) {
    // The loop refused (it is closed, say): the whole batch is lost.
    std::string error = py::take_error_text();
    Py_ssize_t n = PyList_Size(coros.get());
    for (Py_ssize_t k = 0; k < n; ++k) close_coroutine(PyList_GetItem(coros.get(), k));
    PyErr_Clear();
    for (std::size_t i : scheduled) outcomes[i] = error;
  }
  return outcomes;
}

void drain_batches();

// Hands batches to Python until the queue is empty or the turn is used up;
// a turn that ends with work left posts the next one (posted, never started
// in place: this thread may be inside a caller that holds the queue's lock).
void drain_batches() {
  for (std::size_t turn = 0;; ++turn) {
    std::deque<Pending> batch;
    {
      std::lock_guard lock(g_pending_cond.mutex());
      if (g_pending.empty()) {
        g_draining = false;
        return;
      }
      if (turn == kBatchesPerTurn) break;
      batch.swap(g_pending);
    }
    g_pending_cond.notify_all();
    auto outcomes = hand_over(batch);
    // Outcomes are reported once the GIL is released.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Pending& p = batch[i];
      if (p.reply) p.reply.send(std::move(outcomes[i]));
      else if (outcomes[i] && p.on_error) p.on_error(p.context, *outcomes[i]);
    }
  }
  boost::asio::post(runtime::executor(), [] { drain_batches(); });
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
  g_pending.push_back(Pending{std::move(callback), std::move(message_json), std::move(source), on_error,
                              std::move(context), {}});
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

runtime::task<std::optional<std::string>> deliver_and_report(py::SharedRef callback, std::string message_json,
                                                             std::string source) {
  auto [reply, outcome] = runtime::make_oneshot<std::optional<std::string>>();
  {
    std::lock_guard lock(g_pending_cond.mutex());
    g_pending.push_back(Pending{std::move(callback), std::move(message_json), std::move(source), nullptr, {},
                                std::move(reply)});
  }
  co_await flush_to_python();
  auto got = co_await outcome.wait();
  if (!got) co_return std::string("the delivery was dropped");
  co_return std::move(*got);
}

}  // namespace kestrel
