#include "async_bridge.hpp"

#include "log.hpp"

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

std::optional<std::string> schedule_python_async_callback(const py::SharedRef& callback, std::string message_json,
                                                          std::string source) {
  if (!py::interpreter_alive()) {
    LOG_DEBUG(log::targets::async_bridge, "{}: Python interpreter is finalized; dropping incoming message", source);
    return std::nullopt;
  }
  py::PythonEntry entry;
  if (!entry) {
    LOG_DEBUG(log::targets::async_bridge, "{}: Python interpreter is finalized; dropping incoming message", source);
    return std::nullopt;
  }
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

}  // namespace kestrel
