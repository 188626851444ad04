#include "python/async_bridge.hpp"

#include "log.hpp"
#include "python/json_loads.hpp"
#include "runtime/condition.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <variant>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrel {

namespace {

// EVENT_LOOP: set once under the GIL, never released.
PyObject* g_event_loop = nullptr;

// Cached callables and names, looked up once under the GIL.
PyObject* g_json_loads = nullptr;
PyObject* g_iscoroutine = nullptr;
PyObject* g_coroutine_type = nullptr;  // what iscoroutine accepts without being asked

PyObject* import_attr(const char* module, const char* name) {
  py::Ref m = py::Ref::steal(PyImport_ImportModule(module));
  return m ? PyObject_GetAttrString(m.get(), name) : nullptr;
}

bool load_callables() {
  if (g_coroutine_type) return true;
  py::Ref loads = py::Ref::steal(import_attr("json", "loads"));
  if (!loads) return false;
  py::Ref iscoroutine = py::Ref::steal(import_attr("asyncio", "iscoroutine"));
  if (!iscoroutine) return false;
  py::Ref coroutine_type = py::Ref::steal(import_attr("types", "CoroutineType"));
  if (!coroutine_type) return false;
  g_json_loads = loads.release();
  g_iscoroutine = iscoroutine.release();
  g_coroutine_type = coroutine_type.release();
  return true;
}

// An interned str for a name used on every envelope; GIL held.
PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// 1 when asyncio.iscoroutine(object) is true, 0 when not, -1 on error.
int is_coroutine(PyObject* object) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(object)) == g_coroutine_type) return 1;
  py::Ref answer = py::Ref::steal(PyObject_CallFunctionObjArgs(g_iscoroutine, object, nullptr));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// A thread that hands envelopes over keeps its interpreter thread state
// between batches: created afresh each time, it costs an allocation and a
// new frame stack per batch. Called with the GIL held.
void keep_thread_state() {
  thread_local bool kept = false;
  if (kept) return;
  PyGILState_Ensure();  // never released: the state lives as long as the thread
  kept = true;
}

// Closes a coroutine that will never run, so it is not reported as never
// awaited. GIL held; anything else is left alone.
void close_coroutine(PyObject* coro) {
  if (PyObject_HasAttrString(coro, "close") && PyObject_HasAttrString(coro, "cr_frame")) {
    py::Ref::steal(PyObject_CallMethod(coro, "close", nullptr));
    PyErr_Clear();
  }
}

void open_loop_road(PyObject* loop);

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
  if (!g_event_loop) {
    g_event_loop = loop.release();
    open_loop_road(g_event_loop);
  }
  Py_RETURN_NONE;
}

namespace {

void log_finalized(const std::string& source) {
  LOG_DEBUG(log::targets::async_bridge, "{}: Python interpreter is finalized; dropping incoming message", source);
}

// --- batched hand-over ------------------------------------------------------------
//
// Deliveries from every driver go through one queue, in the order queued.
// Once the loop is captured they take the loop road: runtime threads queue
// them and wake the loop through an eventfd it watches, so they never wait
// for the GIL, and the loop's own thread parses each envelope, calls the
// callback and makes its task, a bounded number per turn so that the loop's
// other work goes on. Everything else takes the worker road: a runtime
// thread takes the GIL for a whole batch, calls the callback there and hands
// the coroutines to the loop with one call_soon_threadsafe. That is the road
// before the capture, for callbacks that run code of their own when called
// (anything but an async def function), and once the loop is closed or the
// interpreter finalises. A task's outcome is retrieved and dropped, as the
// discarded future of run_coroutine_threadsafe would leave it.

struct Pending {
  py::SharedRef callback;
  std::string message_json;
  std::string source;
  DeliveryErrorLog on_error = nullptr;
  std::string context;
  runtime::OneshotSender<std::optional<std::string>> reply;  // when the caller waits for the outcome
  // The sink's record of whether its callback is taken on the loop road
  // (set by each loop turn), for callers that ask for the outcome.
  std::shared_ptr<std::atomic<bool>> proven;
  std::shared_ptr<void> keep;  // released with the item, once the host has it
};

constexpr std::size_t kHighWater = 4096;  // submitters wait above this
constexpr std::size_t kLowWater = 1024;   // and go on once the loop has brought it down to this
constexpr std::size_t kBatchesPerTurn = 64;
constexpr std::size_t kLoopTurn = 256;           // envelopes the loop takes per wake
constexpr std::chrono::seconds kLoopSilence{1};  // a wake unanswered this long: is the loop closed?
// A loop that turned this recently is taken to be running: a caller may have
// its answer before the loop takes the envelope. A closed loop never turns
// again, so at most this span of answers can outlive it, as a call made just
// before the close would.
constexpr std::chrono::milliseconds kLiveLoop{100};

// The queues are never destroyed: drivers may still deliver while the
// process runs its static destructors at exit.
runtime::Condition& g_pending_cond = *new runtime::Condition;
std::deque<Pending>& g_pending = *new std::deque<Pending>;  // the worker road; guarded by g_pending_cond.mutex()
bool g_draining = false;                                    // guarded by g_pending_cond.mutex()

// The loop road; guarded by g_pending_cond.mutex() apart from efd, which is
// set before the road opens and never changes.
struct LoopRoad {
  int efd = -1;
  bool open = false;
  bool woken = false;  // a wake is written and the loop has not taken it
  std::chrono::steady_clock::time_point woken_at{};
  std::chrono::steady_clock::time_point turned_at{};  // the loop's last turn
  std::deque<Pending> queue;
};
LoopRoad& g_road = *new LoopRoad;  // never destroyed, as the queues above

// Envelopes waiting on both roads; the queue's lock held.
std::size_t queued() { return g_pending.size() + g_road.queue.size(); }

void wake_loop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(g_road.efd, &one, sizeof one);
}

// Done-callback of a task that outlives the first step: marks its outcome as
// retrieved, as the future of run_coroutine_threadsafe would.
PyObject* forget_outcome(PyObject*, PyObject* task) {
  py::HostCall host;
  static PyObject* exception = interned("exception");
  if (exception) py::Ref::steal(PyObject_CallMethodObjArgs(task, exception, nullptr));
  PyErr_Clear();  // a cancelled task raises here
  Py_RETURN_NONE;
}

PyMethodDef forget_def = {"_kestrel_forget_outcome", forget_outcome, METH_O, nullptr};

// Runs once after the first step of a batch's tasks: most are done by then,
// and their outcome is retrieved here; the others get the done-callback. One
// call per batch instead of a scheduled callback per task.
PyObject* sweep_tasks(PyObject*, PyObject* tasks) {
  py::HostCall host;
  static PyObject* done = interned("done");
  static PyObject* add_done_callback = interned("add_done_callback");
  static PyObject* forget = PyCFunction_New(&forget_def, nullptr);
  Py_ssize_t n = PyList_Size(tasks);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* task = PyList_GetItem(tasks, i);
    py::Ref finished = py::Ref::steal(PyObject_CallMethodObjArgs(task, done, nullptr));
    if (finished && PyObject_IsTrue(finished.get()) == 1) {
      py::Ref::steal(forget_outcome(nullptr, task));
    } else if (forget) {
      py::Ref::steal(PyObject_CallMethodObjArgs(task, add_done_callback, forget, nullptr));
    }
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

PyMethodDef sweep_def = {"_kestrel_sweep_tasks", sweep_tasks, METH_O, nullptr};

// How the loop's thread makes tasks, looked up on its first batch and kept
// for the life of the process, as the loop is.
struct TaskMaker {
  PyObject* create_task = nullptr;  // the loop's bound create_task
  PyObject* call_soon = nullptr;    // the loop's bound call_soon
  PyObject* sweep = nullptr;
  // Set when the loop's create_task is asyncio's own, which builds
  // Task(coro, loop=loop) when no task factory is set: that call is then
  // made directly, without its Python frame.
  PyObject* get_task_factory = nullptr;
  PyObject* task_type = nullptr;
  PyObject* loop_kwargs = nullptr;     // {"loop": the loop, "context": ...}
  PyObject* context_kwargs = nullptr;  // {"context": ...}, for create_task
  PyObject* new_context = nullptr;     // contextvars.Context
};

const TaskMaker* task_maker() {
  static TaskMaker t;
  static bool loaded = false;
  if (loaded) return &t;
  if (!t.create_task) t.create_task = PyObject_GetAttrString(g_event_loop, "create_task");
  if (!t.call_soon) t.call_soon = PyObject_GetAttrString(g_event_loop, "call_soon");
  if (!t.sweep) t.sweep = PyCFunction_New(&sweep_def, nullptr);
  if (!t.new_context) t.new_context = import_attr("contextvars", "Context");
  if (!t.context_kwargs) t.context_kwargs = PyDict_New();
  if (!t.create_task || !t.call_soon || !t.sweep || !t.new_context || !t.context_kwargs) return nullptr;
  py::Ref own = py::Ref::steal(import_attr("asyncio", "BaseEventLoop"));
  py::Ref own_create = own ? py::Ref::steal(PyObject_GetAttrString(own.get(), "create_task")) : py::Ref();
  py::Ref loop_create =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(g_event_loop)), "create_task"));
  if (own_create && own_create.get() == loop_create.get()) {
    py::Ref factory = py::Ref::steal(PyObject_GetAttrString(g_event_loop, "get_task_factory"));
    py::Ref type = py::Ref::steal(import_attr("asyncio", "Task"));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (factory && type && kwargs && PyDict_SetItemString(kwargs.get(), "loop", g_event_loop) == 0) {
      t.get_task_factory = factory.release();
      t.task_type = type.release();
      t.loop_kwargs = kwargs.release();
    }
  }
  PyErr_Clear();  // without the direct call, create_task is used
  loaded = true;
  return &t;
}

// Makes the tasks of one batch on the loop's thread, then schedules their
// sweep.
class TaskStarter {
 public:
  TaskStarter() : t_(task_maker()), made_(py::Ref::steal(PyList_New(0))) {
    PyErr_Clear();
    direct_ = t_ && direct_tasks();
  }

  ~TaskStarter() {
    if (t_ && made_ && PyList_Size(made_.get()) > 0)
      py::Ref::steal(PyObject_CallFunctionObjArgs(t_->call_soon, t_->sweep, made_.get(), nullptr));
    PyErr_Clear();
  }

  TaskStarter(const TaskStarter&) = delete;
  TaskStarter& operator=(const TaskStarter&) = delete;

  // A task for coro, or the host error's text (the coroutine is closed).
  // Each task runs in a fresh empty context, whichever thread made it and
  // whatever context that thread had.
  std::optional<std::string> start(PyObject* coro) {
    py::Ref task;
    py::Ref context = t_ ? py::Ref::steal(PyObject_CallNoArgs(t_->new_context)) : py::Ref();
    py::Ref args = context ? py::Ref::steal(PyTuple_Pack(1, coro)) : py::Ref();
    PyObject* kwargs = direct_ ? t_->loop_kwargs : t_ ? t_->context_kwargs : nullptr;
    if (args && PyDict_SetItemString(kwargs, "context", context.get()) == 0)
      task = py::Ref::steal(PyObject_Call(direct_ ? t_->task_type : t_->create_task, args.get(), kwargs));
    if (!task) {
      std::string error = PyErr_Occurred() ? py::take_error_text() : std::string("RuntimeError: no task was made");
      close_coroutine(coro);
      return error;
    }
    if (!made_ || PyList_Append(made_.get(), task.get()) < 0) PyErr_Clear();
    return std::nullopt;
  }

 private:
  // Whether tasks can be made directly: no task factory is set.
  bool direct_tasks() const {
    if (!t_->task_type) return false;
    py::Ref factory = py::Ref::steal(PyObject_CallFunctionObjArgs(t_->get_task_factory, nullptr));
    PyErr_Clear();
    return factory.get() == Py_None;
  }

  const TaskMaker* t_;
  py::Ref made_;
  bool direct_ = false;
};

// The worker road's batch, on the loop's thread: one task per coroutine.
PyObject* start_tasks(PyObject*, PyObject* coros) {
  py::HostCall host;
  TaskStarter starter;
  Py_ssize_t n = PyList_Size(coros);
  for (Py_ssize_t i = 0; i < n; ++i) starter.start(PyList_GetItem(coros, i));
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef start_tasks_def = {"_kestrel_start_tasks", start_tasks, METH_O, nullptr};

// The source as a str, made once for a run of envelopes from one driver.
class SourceNames {
 public:
  PyObject* get(const std::string& source) {
    if (!str_ || source != text_) {
      str_ = py::Ref::steal(py::to_str(source));
      text_ = source;
    }
    return str_.get();
  }

 private:
  std::string text_;
  py::Ref str_;
};

// Steps 3 to 5 for one envelope: the callback's coroutine (a new reference),
// or the host error's text. GIL held.
std::variant<py::Ref, std::string> call_callback(const Pending& p, SourceNames& names) {
  if (!g_event_loop)
    return std::string("RuntimeError: Python event loop not captured. Call capture_event_loop() first.");
  if (!load_callables()) return py::take_error_text();
  py::Ref value = py::Ref::steal(py::json_loads(p.message_json, g_json_loads));
  if (!value) return py::take_error_text();
  PyObject* name = names.get(p.source);
  if (!name) return py::take_error_text();
  py::Ref coro = py::Ref::steal(PyObject_CallFunctionObjArgs(p.callback->get(), value.get(), name, nullptr));
  if (!coro) return py::take_error_text();
  int is_coro = is_coroutine(coro.get());
  if (is_coro < 0) return py::take_error_text();
  if (is_coro == 0) return std::string("TypeError: A coroutine object is required");
  return coro;
}

// Hands one batch to Python from a worker thread; one outcome per item.
std::vector<std::optional<std::string>> hand_over(const std::deque<Pending>& batch) {
  std::vector<std::optional<std::string>> outcomes(batch.size());
  py::PythonEntry entry;
  if (!entry || !py::interpreter_alive()) {
    for (const Pending& p : batch) log_finalized(p.source);
    return outcomes;
  }
  keep_thread_state();
  py::Ref coros = py::Ref::steal(PyList_New(0));
  if (!coros) {
    std::string error = py::take_error_text();
    for (auto& o : outcomes) o = error;
    return outcomes;
  }
  std::vector<std::size_t> scheduled;
  SourceNames names;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto called = call_callback(batch[i], names);
    if (auto* error = std::get_if<std::string>(&called)) {
      outcomes[i] = std::move(*error);
    } else if (PyList_Append(coros.get(), std::get<py::Ref>(called).get()) < 0) {
      outcomes[i] = py::take_error_text();
      close_coroutine(std::get<py::Ref>(called).get());
    } else {
      scheduled.push_back(i);
    }
  }
  if (scheduled.empty()) return outcomes;
  static PyObject* start = PyCFunction_New(&start_tasks_def, nullptr);
  py::Ref handle =
      start ? py::Ref::steal(PyObject_CallMethod(g_event_loop, "call_soon_threadsafe", "OO", start, coros.get()))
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

// Tells the driver: the reply, or its error sink (on a runtime thread, as
// every sink is called).
void report(Pending& p, std::optional<std::string> outcome) {
  if (p.reply) {
    p.reply.send(std::move(outcome));
  } else if (outcome && p.on_error) {
    boost::asio::post(runtime::executor(), [sink = p.on_error, context = std::move(p.context),
                                            error = std::move(*outcome)] { sink(context, error); });
  }
}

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
      if (p.reply)
        p.reply.send(std::move(outcomes[i]));
      else if (outcomes[i] && p.on_error)
        p.on_error(p.context, *outcomes[i]);
    }
  }
  boost::asio::post(runtime::executor(), [] { drain_batches(); });
}

// Moves items to the worker road and starts a drainer if none runs. Called
// with the queue's lock held; true when the caller must post drain_batches.
bool to_worker_road(std::deque<Pending>& items) {
  for (Pending& p : items) g_pending.push_back(std::move(p));
  items.clear();
  if (g_pending.empty() || g_draining) return false;
  g_draining = true;
  return true;
}

// Whether calling object only makes a coroutine: an async def function, or
// one bound as a method. Such a call runs none of the engine's code, so the
// loop's thread may make it. GIL held.
bool coroutine_function(PyObject* object) {
  static PyObject* function_type = import_attr("types", "FunctionType");
  static PyObject* method_type = import_attr("types", "MethodType");
  constexpr long kCoroutineFlag = 0x80;  // CO_COROUTINE
  PyErr_Clear();
  if (!function_type || !method_type) return false;
  PyObject* fn = object;
  py::Ref bound;
  if (reinterpret_cast<PyObject*>(Py_TYPE(object)) == method_type) {
    bound = py::Ref::steal(PyObject_GetAttrString(object, "__func__"));
    fn = bound.get();
  }
  if (!fn || reinterpret_cast<PyObject*>(Py_TYPE(fn)) != function_type) {
    PyErr_Clear();
    return false;
  }
  py::Ref code = py::Ref::steal(PyObject_GetAttrString(fn, "__code__"));
  py::Ref flags = code ? py::Ref::steal(PyObject_GetAttrString(code.get(), "co_flags")) : py::Ref();
  long value = flags ? PyLong_AsLong(flags.get()) : 0;
  PyErr_Clear();
  return value > 0 && (value & kCoroutineFlag) != 0;
}

// One turn of the loop road, on the loop's thread (the eventfd's reader).
PyObject* loop_turn(PyObject*, PyObject*) {
  py::HostCall host;
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(g_road.efd, &count, sizeof count);
  std::deque<Pending> batch;
  bool more;
  bool release;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    if (g_road.queue.size() <= kLoopTurn) {
      batch.swap(g_road.queue);
    } else {
      auto end = g_road.queue.begin() + static_cast<std::ptrdiff_t>(kLoopTurn);
      batch.assign(std::make_move_iterator(g_road.queue.begin()), std::make_move_iterator(end));
      g_road.queue.erase(g_road.queue.begin(), end);
    }
    more = !g_road.queue.empty();
    g_road.woken = more;
    g_road.woken_at = g_road.turned_at = std::chrono::steady_clock::now();
    // Waiting submitters go on together once the queue is well down, not
    // one wake-up per turn.
    release = queued() <= kLowWater && queued() + batch.size() > kLowWater;
  }
  if (release) g_pending_cond.notify_all();
  if (more) wake_loop();  // the rest after what is ready now

  TaskStarter starter;
  SourceNames names;
  std::deque<Pending> elsewhere;  // callbacks that must be called on a worker thread
  PyObject* checked = nullptr;    // the last callback looked at, kept alive by its item
  bool checked_ok = false;
  for (Pending& p : batch) {
    PyObject* callback = p.callback->get();
    if (callback != checked) {
      checked = callback;
      checked_ok = coroutine_function(callback);
    }
    if (!checked_ok) {
      elsewhere.push_back(std::move(p));
      continue;
    }
    auto called = call_callback(p, names);
    std::optional<std::string> outcome;
    if (auto* error = std::get_if<std::string>(&called))
      outcome = std::move(*error);
    else
      outcome = starter.start(std::get<py::Ref>(called).get());
    if (p.proven) p.proven->store(!outcome, std::memory_order_relaxed);
    report(p, std::move(outcome));
  }
  if (!elsewhere.empty()) {
    bool drain;
    {
      std::lock_guard lock(g_pending_cond.mutex());
      drain = to_worker_road(elsewhere);
    }
    if (drain) boost::asio::post(runtime::executor(), [] { drain_batches(); });
  }
  Py_RETURN_NONE;
}

PyMethodDef loop_turn_def = {"_kestrel_loop_turn", loop_turn, METH_NOARGS, nullptr};

// Closes the loop road: what it holds, and everything after, takes the
// worker road, where a closed loop refuses each envelope with its own error
// and a finalising interpreter drops it.
void close_loop_road() {
  bool drain;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    g_road.open = false;
    g_road.woken = false;
    drain = to_worker_road(g_road.queue);
  }
  g_pending_cond.notify_all();
  if (drain) drain_batches();
}

// Every second: a wake the loop has not taken for a while means the loop is
// busy, stopped for now, or gone for good; only the last closes the road.
runtime::task<void> watch_loop_road() {
  boost::asio::steady_timer timer(runtime::io());
  for (;;) {
    timer.expires_after(kLoopSilence);
    co_await timer.async_wait(boost::asio::use_awaitable);
    bool silent;
    {
      std::lock_guard lock(g_pending_cond.mutex());
      if (!g_road.open) co_return;
      silent = g_road.woken && std::chrono::steady_clock::now() - g_road.woken_at >= kLoopSilence;
    }
    if (!silent) continue;
    bool gone = true;
    {
      py::PythonEntry entry;
      if (entry && py::interpreter_alive()) {
        keep_thread_state();
        py::Ref closed = py::Ref::steal(PyObject_CallMethod(g_event_loop, "is_closed", nullptr));
        gone = closed && PyObject_IsTrue(closed.get()) == 1;
        PyErr_Clear();
      }
    }
    if (gone) {
      close_loop_road();
      co_return;
    }
  }
}

// Opens the loop road on the captured loop's thread; without it (the loop
// cannot watch a descriptor, say) every envelope takes the worker road.
void open_loop_road(PyObject* loop) {
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return;
  py::Ref reader = py::Ref::steal(PyCFunction_New(&loop_turn_def, nullptr));
  py::Ref added = reader ? py::Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", efd, reader.get())) : py::Ref();
  if (!added) {
    PyErr_Clear();
    ::close(efd);
    return;
  }
  {
    std::lock_guard lock(g_pending_cond.mutex());
    g_road.efd = efd;
    g_road.open = true;
  }
  runtime::spawn(watch_loop_road());
}

}  // namespace

namespace {

// Queues on the road the envelope takes; the queue's lock held.
void enqueue(Pending p) {
  // A finalising interpreter runs no loop: the worker road drops the envelope.
  if (g_road.open && py::interpreter_alive())
    g_road.queue.push_back(std::move(p));
  else
    g_pending.push_back(std::move(p));
}

void queue_for_python(py::SharedRef callback, std::string message_json, std::string source, DeliveryErrorLog on_error,
                      std::string context) {
  std::lock_guard lock(g_pending_cond.mutex());
  enqueue(Pending{
      std::move(callback), std::move(message_json), std::move(source), on_error, std::move(context), {}, {}, {}});
}

// What a submitter does once its envelopes are queued: wake the loop, drain
// the worker road, wait while the queue is too long.
struct FlushPlan {
  bool wake = false;
  bool drain = false;
  bool wait = false;
};

// The queue's lock held.
FlushPlan plan_flush() {
  FlushPlan plan;
  if (g_road.open && !g_road.queue.empty() && !g_road.woken) {
    g_road.woken = true;
    g_road.woken_at = std::chrono::steady_clock::now();
    plan.wake = true;
  }
  if (!g_pending.empty() && !g_draining) {
    g_draining = true;
    plan.drain = true;
  }
  plan.wait = queued() > kHighWater;
  return plan;
}

runtime::task<void> carry_out(FlushPlan plan) {
  if (plan.wake) wake_loop();
  if (plan.drain) drain_batches();
  if (plan.wait) co_await g_pending_cond.wait([] { return queued() <= kHighWater; });
}

runtime::task<void> flush_to_python() {
  FlushPlan plan;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    plan = plan_flush();
  }
  co_await carry_out(plan);
}

runtime::task<void> deliver_to_python(py::SharedRef callback, std::string message_json, std::string source,
                                      DeliveryErrorLog on_error, std::string context) {
  FlushPlan plan;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    enqueue(Pending{
        std::move(callback), std::move(message_json), std::move(source), on_error, std::move(context), {}, {}, {}});
    plan = plan_flush();
  }
  co_await carry_out(plan);
}

// Once a sink's callback (a coroutine function) has been taken on the loop road, an envelope queued
// there while the loop is running is as good as handed to the loop, as with
// call_soon_threadsafe: the caller gets its answer at once and a later
// failure goes to on_late_error. Until then, after a failure, and while the
// loop is not seen turning, the caller waits for the outcome.
runtime::task<std::optional<std::string>> report_from_python(py::SharedRef callback,
                                                             std::shared_ptr<std::atomic<bool>> proven,
                                                             std::string message_json, std::string source,
                                                             DeliveryErrorLog on_late_error, std::string context,
                                                             std::shared_ptr<void> keep) {
  std::optional<runtime::OneshotReceiver<std::optional<std::string>>> outcome;
  FlushPlan plan;
  {
    std::lock_guard lock(g_pending_cond.mutex());
    Pending p{std::move(callback), std::move(message_json), std::move(source), nullptr, {}, {}, proven,
              std::move(keep)};
    bool live = g_road.open && std::chrono::steady_clock::now() - g_road.turned_at < kLiveLoop;
    if (!(live && proven && proven->load(std::memory_order_relaxed) && py::interpreter_alive())) {
      auto [reply, receiver] = runtime::make_oneshot<std::optional<std::string>>();
      p.reply = std::move(reply);
      outcome.emplace(std::move(receiver));
    } else {
      p.on_error = on_late_error;
      p.context = std::move(context);
    }
    enqueue(std::move(p));
    plan = plan_flush();
  }
  co_await carry_out(plan);
  if (!outcome) co_return std::nullopt;
  auto got = co_await outcome->wait();
  if (!got) co_return std::string("the delivery was dropped");
  co_return std::move(*got);
}

class PythonInbound final : public InboundSink {
 public:
  explicit PythonInbound(py::SharedRef callback)
      : callback_(std::move(callback)),
        proven_(coroutine_function(callback_->get()) ? std::make_shared<std::atomic<bool>>(false) : nullptr) {}

  bool alive() const override { return py::interpreter_alive(); }

  void queue(std::string message_json, std::string source, DeliveryErrorLog on_error,
             std::string context) const override {
    queue_for_python(callback_, std::move(message_json), std::move(source), on_error, std::move(context));
  }

  runtime::task<void> flush() const override { return flush_to_python(); }

  runtime::task<void> deliver(std::string message_json, std::string source, DeliveryErrorLog on_error,
                              std::string context) const override {
    return deliver_to_python(callback_, std::move(message_json), std::move(source), on_error, std::move(context));
  }

  runtime::task<std::optional<std::string>> deliver_and_report(std::string message_json, std::string source,
                                                               DeliveryErrorLog on_late_error, std::string context,
                                                               std::shared_ptr<void> keep) const override {
    return report_from_python(callback_, proven_, std::move(message_json), std::move(source), on_late_error,
                              std::move(context), std::move(keep));
  }

 private:
  const py::SharedRef callback_;
  // Only for a coroutine function: any other callable may fail on a later
  // call, so its caller always waits for the outcome.
  const std::shared_ptr<std::atomic<bool>> proven_;
};

}  // namespace

InboundHandle python_inbound(py::SharedRef callback) {
  if (!callback || !*callback) return nullptr;
  return std::make_shared<const PythonInbound>(std::move(callback));
}

}  // namespace kestrel
