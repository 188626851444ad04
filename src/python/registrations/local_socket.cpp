// The module function local_socket_path and the registration method
// add_local_socket.
#include "drivers/local_socket/local_socket.hpp"
#include "python/args.hpp"
#include "python/ipc_manager.hpp"
#include "python/registrations/registrations.hpp"

#include <array>

namespace kestrel {

// CPython takes the signature from the text before the "--" line, so the first line must keep the
// function's name and the blank line must stay. The extern declaration in registrations.hpp gives
// this const external linkage; without it the name would be local to this file.
const char* const local_socket_path_doc =
    "local_socket_path(engine_id)\n--\n\n"
    "Address the `local_socket` transport serves for `engine_id`.\n\n"
    "The one place the address is derived, so a Python client dials what the\n"
    "driver binds instead of re-deriving it. Raises `ValueError` when the\n"
    "platform cannot address the result.";

PyObject* local_socket_path(PyObject*, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!py::bind_args("local_socket_path", args, kwargs, std::array<const char*, 1>{"engine_id"}, a)) return nullptr;
  auto engine_id = py::arg_str(a[0], "engine_id");
  if (!engine_id) return nullptr;
  auto address = local_socket::address_for_engine(*engine_id);
  // Alternative 1 carries the error text, alternative 0 the address.
  if (address.index() == 1) {
    py::Ref text = py::Ref::steal(py::to_str(std::get<1>(address)));
    // PyErr_SetObject takes its own reference, so text may drop its one at the end of the scope.
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  return py::to_str(std::get<0>(address));
}

namespace {

PyObject* add_local_socket(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 2> a{};
  if (!py::bind_args("add_local_socket", args, kwargs, std::array<const char*, 2>{"name", "engine_id"}, a))
    return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto engine_id = py::arg_str(a[1], "engine_id");
  if (!engine_id) return nullptr;
  // Both strings are converted before this point, so a bad argument registers nothing. The factory
  // captures them by reference and may run only while this call is still active.
  return register_driver(self, *name, [&](InboundHandle inbound) {
    return std::make_unique<local_socket::LocalSocketServer>(*name, *engine_id, std::move(inbound));
  });
}

}  // namespace

const Registration add_local_socket_registration = {
    "add_local_socket", add_local_socket,
    "add_local_socket($self, name, engine_id)\n--\n\nRegister a Local Socket server driver."};

}  // namespace kestrel
