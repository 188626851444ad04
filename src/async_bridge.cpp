#include "async_bridge.hpp"

#include "cedar/text.hpp"
#include "log.hpp"
#include "runtime/condition.hpp"
#include "runtime/oneshot.hpp"

#include <charconv>
#include <deque>
#include <vector>

namespace kestrel {

namespace {

// EVENT_LOOP: set once under the GIL, never released.
PyObject* g_event_loop = nullptr;

// Cached callables and names, looked up once under the GIL.
PyObject* g_json_loads = nullptr;
PyObject* g_run_coroutine_threadsafe = nullptr;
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
  py::Ref run = py::Ref::steal(import_attr("asyncio", "run_coroutine_threadsafe"));
  if (!run) return false;
  py::Ref iscoroutine = py::Ref::steal(import_attr("asyncio", "iscoroutine"));
  if (!iscoroutine) return false;
  py::Ref coroutine_type = py::Ref::steal(import_attr("types", "CoroutineType"));
  if (!coroutine_type) return false;
  g_json_loads = loads.release();
  g_run_coroutine_threadsafe = run.release();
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

// --- JSON text to Python values ---------------------------------------------------
//
// What json.loads returns, built directly from the UTF-8 text without its
// Python frames. Every document this reader does not take exactly as it
// stands (any error, NaN and Infinity, numbers out of double range, deep
// nesting) is left to json.loads itself, so values and error texts are
// always json.loads's own.

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // A new reference, or null with no exception pending when json.loads has
  // to decide.
  PyObject* document() {
    skip_space();
    py::Ref v = py::Ref::steal(value(0));
    skip_space();
    if (!v || i_ != s_.size()) {
      PyErr_Clear();
      return nullptr;
    }
    return v.release();
  }

 private:
  // Well below the interpreter's recursion limit, which json.loads obeys.
  static constexpr int kMaxDepth = 200;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit_at(std::size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // json.loads skips exactly these four.
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  PyObject* value(int depth) {
    if (i_ >= s_.size()) return nullptr;
    switch (s_[i_]) {
      case '{':
        return depth < kMaxDepth ? object(depth) : nullptr;
      case '[':
        return depth < kMaxDepth ? array(depth) : nullptr;
      case '"':
        return string();
      case 't':
        return literal("true", Py_True);
      case 'f':
        return literal("false", Py_False);
      case 'n':
        return literal("null", Py_None);
      default:
        return number();
    }
  }

  PyObject* literal(std::string_view word, PyObject* object) {
    if (s_.substr(i_, word.size()) != word) return nullptr;
    i_ += word.size();
    Py_INCREF(object);
    return object;
  }

  // Past the opening bracket: whether the container closes at once.
  bool opens_empty(char close) {
    ++i_;
    skip_space();
    if (!at(close)) return false;
    ++i_;
    return true;
  }

  // After a member or an item: 1 past the closing bracket, 0 past a comma,
  // -1 at anything else.
  int close_or_comma(char close) {
    skip_space();
    if (at(close)) {
      ++i_;
      return 1;
    }
    if (!at(',')) return -1;
    ++i_;
    skip_space();
    return 0;
  }

  PyObject* object(int depth) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict || opens_empty('}')) return dict.release();
    for (;;) {
      if (!at('"')) return nullptr;
      py::Ref key = py::Ref::steal(string());
      if (!key) return nullptr;
      skip_space();
      if (!at(':')) return nullptr;
      ++i_;
      skip_space();
      py::Ref member = py::Ref::steal(value(depth + 1));
      // A repeated name keeps its first place and takes the last value.
      if (!member || PyDict_SetItem(dict.get(), key.get(), member.get()) < 0) return nullptr;
      if (int next = close_or_comma('}'); next != 0) return next > 0 ? dict.release() : nullptr;
    }
  }

  PyObject* array(int depth) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list || opens_empty(']')) return list.release();
    for (;;) {
      py::Ref item = py::Ref::steal(value(depth + 1));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      if (int next = close_or_comma(']'); next != 0) return next > 0 ? list.release() : nullptr;
    }
  }

  PyObject* number() {
    std::size_t start = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digit_at(i_)) {
      while (digit_at(i_)) ++i_;
    } else {
      return nullptr;
    }
    bool integer = true;
    if (at('.') && digit_at(i_ + 1)) {
      i_ += 2;
      while (digit_at(i_)) ++i_;
      integer = false;
    }
    if (at('e') || at('E')) {
      std::size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (digit_at(k)) {
        i_ = k;
        while (digit_at(i_)) ++i_;
        integer = false;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!integer) {
      // Correctly rounded, as float() is; out of range is left to json.loads.
      double d = 0;
      auto [end, ec] = std::from_chars(first, last, d);
      if (ec != std::errc() || end != last) return nullptr;
      return PyFloat_FromDouble(d);
    }
    if (i_ - start <= 18) {
      long long n = 0;
      auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last) return nullptr;
      return PyLong_FromLongLong(n);
    }
    std::string digits(first, last);
    return PyLong_FromString(digits.c_str(), nullptr, 10);
  }

  // Four hex digits at s_[k]; -1 when they are not.
  long hex4(std::size_t k) const {
    if (k + 4 > s_.size()) return -1;
    long c = 0;
    for (std::size_t j = k; j < k + 4; ++j) {
      char h = s_[j];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return -1;
      c = c * 16 + d;
    }
    return c;
  }

  PyObject* string() {
    std::size_t start = ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\') break;
      if (c < 0x20) return nullptr;  // control characters must be escaped
      ++i_;
    }
    if (at('"')) {
      // No escapes: the text itself, checked by the strict decoder.
      std::string_view raw = s_.substr(start, i_ - start);
      ++i_;
      return PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), nullptr);
    }
    std::string out(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return nullptr;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return nullptr;
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long cp = hex4(i_);
          if (cp < 0) return nullptr;
          i_ += 4;
          // A high surrogate joins a low one that follows at once. One left
          // alone is kept as it is by json.loads, which is asked for it.
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
            long low = hex4(i_ + 2);
            if (low < 0) return nullptr;
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i_ += 6;
            }
          }
          if (cp >= 0xd800 && cp <= 0xdfff) return nullptr;
          cedar::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return nullptr;
      }
    }
    if (!at('"')) return nullptr;
    ++i_;
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// json.loads(text): the reader above, or json.loads itself where the reader
// leaves the decision to it. Null with the exception set on failure.
PyObject* loads(std::string_view text) {
  if (PyObject* v = JsonReader(text).document()) return v;
  py::Ref str = py::Ref::steal(py::to_str(text));
  if (!str) return nullptr;
  return PyObject_CallFunctionObjArgs(g_json_loads, str.get(), nullptr);
}

// Steps 3 to 7 of the hand-over, with the GIL held.
std::optional<std::string> schedule_held(const py::SharedRef& callback, const std::string& message_json,
                                         const std::string& source) {
  if (!g_event_loop) return std::string("RuntimeError: Python event loop not captured. Call capture_event_loop() first.");
  if (!load_callables()) return py::take_error_text();
  keep_thread_state();

  py::Ref value = py::Ref::steal(loads(message_json));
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

// Done-callback of each task: marks its outcome as retrieved, as the future
// of run_coroutine_threadsafe would.
PyObject* forget_outcome(PyObject*, PyObject* task) {
  py::HostCall host;
  static PyObject* exception = interned("exception");
  if (exception) py::Ref::steal(PyObject_CallMethodObjArgs(task, exception, nullptr));
  PyErr_Clear();  // a cancelled task raises here
  Py_RETURN_NONE;
}

// How the loop's thread makes tasks, looked up on its first batch and kept
// for the life of the process, as the loop is.
struct TaskMaker {
  PyObject* create_task = nullptr;        // the loop's bound create_task
  PyObject* add_done_callback = nullptr;  // interned name
  PyObject* forget = nullptr;             // the one done-callback of every task
  // Set when the loop's create_task is asyncio's own, which builds
  // Task(coro, loop=loop) when no task factory is set: that call is then
  // made directly, without its Python frame.
  PyObject* get_task_factory = nullptr;
  PyObject* task_type = nullptr;
  PyObject* loop_kwargs = nullptr;  // {"loop": the loop}
};

const TaskMaker* task_maker() {
  static TaskMaker t;
  static bool loaded = false;
  if (loaded) return &t;
  static PyMethodDef forget_def = {"_kestrel_forget_outcome", forget_outcome, METH_O, nullptr};
  if (!t.create_task) t.create_task = PyObject_GetAttrString(g_event_loop, "create_task");
  if (!t.add_done_callback) t.add_done_callback = interned("add_done_callback");
  if (!t.forget) t.forget = PyCFunction_New(&forget_def, nullptr);
  if (!t.create_task || !t.add_done_callback || !t.forget) return nullptr;
  py::Ref own = py::Ref::steal(import_attr("asyncio", "BaseEventLoop"));
  py::Ref own_create = own ? py::Ref::steal(PyObject_GetAttrString(own.get(), "create_task")) : py::Ref();
  py::Ref loop_create = py::Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(g_event_loop)), "create_task"));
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

// Whether this batch's tasks can be made directly: no task factory is set.
bool direct_tasks(const TaskMaker& t) {
  if (!t.task_type) return false;
  py::Ref factory = py::Ref::steal(PyObject_CallFunctionObjArgs(t.get_task_factory, nullptr));
  PyErr_Clear();
  return factory.get() == Py_None;
}

// On the loop's thread: one task per coroutine of the batch.
PyObject* start_tasks(PyObject*, PyObject* coros) {
  py::HostCall host;
  const TaskMaker* t = task_maker();
  PyErr_Clear();
  bool direct = t && direct_tasks(*t);
  Py_ssize_t n = PyList_Size(coros);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* coro = PyList_GetItem(coros, i);
    py::Ref task;
    if (direct) {
      py::Ref args = py::Ref::steal(PyTuple_Pack(1, coro));
      if (args) task = py::Ref::steal(PyObject_Call(t->task_type, args.get(), t->loop_kwargs));
    } else if (t) {
      task = py::Ref::steal(PyObject_CallFunctionObjArgs(t->create_task, coro, nullptr));
    }
    if (task) py::Ref::steal(PyObject_CallMethodObjArgs(task.get(), t->add_done_callback, t->forget, nullptr));
    else close_coroutine(coro);
    PyErr_Clear();
  }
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

// Steps 3 to 5 for one envelope; the coroutine goes to coros. GIL held.
std::optional<std::string> prepare_held(const Pending& p, SourceNames& names, PyObject* coros) {
  if (!g_event_loop) return std::string("RuntimeError: Python event loop not captured. Call capture_event_loop() first.");
  if (!load_callables()) return py::take_error_text();
  py::Ref value = py::Ref::steal(loads(p.message_json));
  if (!value) return py::take_error_text();
  PyObject* name = names.get(p.source);
  if (!name) return py::take_error_text();
  py::Ref coro = py::Ref::steal(PyObject_CallFunctionObjArgs(p.callback->get(), value.get(), name, nullptr));
  if (!coro) return py::take_error_text();
  int is_coro = is_coroutine(coro.get());
  if (is_coro < 0) return py::take_error_text();
  if (is_coro == 0) return std::string("TypeError: A coroutine object is required");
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
    outcomes[i] = prepare_held(batch[i], names, coros.get());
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
