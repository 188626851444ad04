// The extension module quillmar_app._kestrel._kestrel_lib: its entry point and
// start-up.
#include "python/async_bridge.hpp"
#include "python/cedar_eval.hpp"
#include "python/ipc_manager.hpp"
#include "python/log_bridge.hpp"
#include "python/ref.hpp"
#include "python/registrations/registrations.hpp"

#include <exception>

namespace kestrel {
namespace {

// Fills two fields of a PyMethodDef, the function and its flags. The cast passes through void
// (*)() because a function taking keywords has a different signature from PyCFunction.
#define KW_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

// Must outlive the module: each function object made from an entry keeps a pointer to it.
// exec_body stops at the null name, so that entry stays last.
PyMethodDef g_functions[] = {
    {"capture_event_loop", capture_event_loop, METH_NOARGS, capture_event_loop_doc},
    {"local_socket_path", KW_FN(local_socket_path), local_socket_path_doc},
    {"cedar_authorize", KW_FN(cedar_authorize), cedar_authorize_doc},
    {"cedar_validate", KW_FN(cedar_validate), cedar_validate_doc},
    {"cedar_validate_with_schema", KW_FN(cedar_validate_with_schema), cedar_validate_with_schema_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Adds obj (a new reference, stolen) under name and appends name to __all__.
bool add_entry(PyObject* module, const char* name, PyObject* obj) {
  // Owned from the start, so every early return drops it. A null obj means its creation failed,
  // and that exception is passed on.
  py::Ref owned = py::Ref::steal(obj);
  if (!owned) return false;
  py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // The failed lookup left an exception pending; it is cleared before the list is created on the
    // first call.
    PyErr_Clear();
    all = py::Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (PyObject_SetAttrString(module, name, owned.get()) < 0) return false;
  py::Ref n = py::Ref::steal(PyUnicode_FromString(name));
  return n && PyList_Append(all.get(), n.get()) == 0;
}

int exec_body(PyObject* module) {
  // Comes first, so a second load in the same process fails with ImportError before any name is
  // added to the module.
  if (!install_log_bridge()) return -1;
  if (!py::install_exit_hook()) return -1;
  py::Ref name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef* def = g_functions; def->ml_name; ++def) {
    if (!add_entry(module, def->ml_name, PyCFunction_NewEx(def, nullptr, name.get()))) return -1;
  }
  // manager_type returns a new reference, which add_entry takes over.
  if (!add_entry(module, "KestrelIPCManager", manager_type())) return -1;
  return 0;
}

// C++ exceptions must not unwind into the interpreter's C frames, so they become SystemError here.
// Failures reported by exec_body pass through with the exception it left set.
int module_exec(PyObject* module) {
  py::HostCall host;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module exec step called with an object that is not a module");
    return -1;
  }
  try {
    return exec_body(module);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "_kestrel_lib initialisation failed: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "_kestrel_lib initialisation failed");
  }
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The method table is null because exec_body adds the functions itself, which also lists them in
// __all__.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_kestrel_lib", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kestrel

// Multi-phase initialisation: this only hands over the definition, and the import system creates
// the module and then runs module_exec. The function's name must match the last part of the
// module's name.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__kestrel_lib() {
  return PyModuleDef_Init(&kestrel::g_module);
}
