/*
 * Carries the library's log records into Python's logging. Installation stores logging.getLogger
 * and registers forward as the sink; forward then enters Python from whichever thread logged,
 * finds the target's cached logger and level, and builds and handles a record there. The cache and
 * the stored getLogger are shared by all threads and rely on the GIL alone for their protection.
 */
#include "python/log_bridge.hpp"

#include "log.hpp"
#include "python/ref.hpp"

#include <string>
#include <unordered_map>

namespace kestrel {

namespace {

struct LoggerEntry {
  py::Ref logger;
  int level;  // records below it are dropped without calling into Python
};

// Touched only with the GIL held.
std::unordered_map<std::string, LoggerEntry>* g_loggers = nullptr;
PyObject* g_get_logger = nullptr;  // logging.getLogger, kept for the process

// Null with a Python exception pending on failure. Nothing is cached then, so the next record for
// that target tries again.
LoggerEntry* lookup(std::string_view target) {
  auto it = g_loggers->find(std::string(target));
  if (it != g_loggers->end()) return &it->second;
  py::Ref name = py::Ref::steal(py::to_str(target));
  py::Ref logger = name ? py::Ref::steal(PyObject_CallFunctionObjArgs(g_get_logger, name.get(), nullptr)) : py::Ref();
  if (!logger) return nullptr;
  int level = 1000;
  // Finds the lowest of these levels the logger accepts, once per target. A logger at WARNING
  // refuses 5, 10 and 20 and accepts 30, so a record of 20 is later dropped; one that refuses all
  // five keeps 1000.
  for (int candidate : {5, 10, 20, 30, 40}) {
    py::Ref yes = py::Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", candidate));
    if (!yes) return nullptr;
    int truth = PyObject_IsTrue(yes.get());
    if (truth < 0) return nullptr;
    if (truth) {
      level = candidate;
      break;
    }
  }
  auto [pos, _] = g_loggers->emplace(std::string(target), LoggerEntry{std::move(logger), level});
  return &pos->second;
}

// The source path from the project's root, as the records show it.
const char* short_path(const char* file) {
  // The last match wins and the result points into file: "/a/src/b/src/c.cpp" gives "src/c.cpp".
  std::string_view f(file);
  auto at = f.rfind("/src/");
  return at == std::string_view::npos ? file : file + at + 1;
}

void forward(std::string_view target, log::Level level, const char* file, int line, std::string message) {
  py::PythonEntry entry;
  if (!entry) return;
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  // The logging thread may already have a Python exception pending. It is set aside, since the
  // calls below need a clear error state, and put back at the end.
  PyErr_Fetch(&et, &ev, &tb);
  if (LoggerEntry* e = lookup(target)) {
    if (static_cast<int>(level) >= e->level) {
      py::Ref name = py::Ref::steal(py::to_str(target));
      py::Ref msg =
          py::Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      // With empty args logging does no % formatting, so a percent sign in the message stays as it
      // is.
      py::Ref args = py::Ref::steal(PyTuple_New(0));
      if (name && msg && args) {
        py::Ref record = py::Ref::steal(PyObject_CallMethod(e->logger.get(), "makeRecord", "OisiOOO", name.get(),
                                                            static_cast<int>(level), short_path(file), line, msg.get(),
                                                            args.get(), Py_None));
        if (record) py::Ref::steal(PyObject_CallMethod(e->logger.get(), "handle", "O", record.get()));
      }
    }
  }
  PyErr_Clear();
  PyErr_Restore(et, ev, tb);
}

}  // namespace

bool install_log_bridge() {
  if (g_loggers) {
    PyErr_SetString(PyExc_ImportError, "the Kestrel log bridge is already installed in this process");
    return false;
  }
  py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  py::Ref get_logger = py::Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) return false;
  // The GIL held here makes a forward on another thread wait in PythonEntry until both globals
  // below are set.
  if (!log::install(&forward, log::Level::Debug)) {
    PyErr_SetString(PyExc_ImportError, "the Kestrel log bridge is already installed in this process");
    return false;
  }
  g_get_logger = get_logger.release();
  g_loggers = new std::unordered_map<std::string, LoggerEntry>();
  return true;
}

}  // namespace kestrel
