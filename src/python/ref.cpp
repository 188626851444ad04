#include "python/ref.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::py {

namespace {

thread_local int t_gil_depth = 0;

// Never destroyed: runtime threads may still drop references while the
// process runs its static destructors at exit.
std::mutex& g_deferred_mutex = *new std::mutex;
std::vector<PyObject*>& g_deferred = *new std::vector<PyObject*>;  // guarded by g_deferred_mutex

std::atomic<bool> g_finalizing{false};
std::atomic<int> g_inside{0};  // runtime threads between the check and leaving Python

// Closes the way into Python for runtime threads and lets those already on
// their way in finish. Runs once every atexit handler has returned: it is the
// destructor of a capsule that only atexit's list of handlers holds, and the
// list is cleared after the last handler and before finalisation begins, so a
// handler that flushes its clients still gets their answers and log records.
void close_entry(PyObject*) {
  if (g_finalizing.exchange(true)) return;
  Py_BEGIN_ALLOW_THREADS auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
}

PyObject* exit_hook(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef exit_hook_def = {"_kestrel_exit_hook", exit_hook, METH_VARARGS, nullptr};

}  // namespace

bool gil_held_here() { return t_gil_depth > 0; }

void release_deferred() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_deferred_mutex);
    if (g_deferred.empty()) return;
    batch.swap(g_deferred);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

void decref_soon(PyObject* o) {
  if (!o) return;
  if (gil_held_here()) {
    Py_DECREF(o);
    return;
  }
  std::lock_guard lock(g_deferred_mutex);
  g_deferred.push_back(o);
}

HostCall::HostCall() {
  ++t_gil_depth;
  if (t_gil_depth == 1) release_deferred();
}

HostCall::~HostCall() { --t_gil_depth; }

bool interpreter_alive() { return !g_finalizing.load() && Py_IsInitialized(); }

PythonEntry::PythonEntry() {
  g_inside.fetch_add(1);
  counted_ = true;
  if (!interpreter_alive()) return;
  state_ = PyGILState_Ensure();
  entered_ = true;
  ++t_gil_depth;
  if (t_gil_depth == 1) release_deferred();
}

PythonEntry::~PythonEntry() {
  if (entered_) {
    --t_gil_depth;
    PyGILState_Release(state_);
  }
  if (counted_) g_inside.fetch_sub(1);
}

bool install_exit_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref fn = Ref::steal(PyCFunction_New(&exit_hook_def, nullptr));
  if (!fn) return false;
  Ref sentinel = Ref::steal(PyCapsule_New(&g_finalizing, "kestrel.exit_sentinel", close_entry));
  if (!sentinel) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "OO", fn.get(), sentinel.get()));
  return static_cast<bool>(r);
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string out;
  if (t) {
    Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    if (name) {
      Py_ssize_t n = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) out.assign(s, static_cast<size_t>(n));
    }
  }
  if (v) {
    Ref text = Ref::steal(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (s && n > 0) {
      if (!out.empty()) out += ": ";
      out.append(s, static_cast<size_t>(n));
    }
  }
  PyErr_Clear();
  return out.empty() ? std::string("unknown error") : out;
}

PyObject* to_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace kestrel::py
