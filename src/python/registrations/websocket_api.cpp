// The manager's registration method for the cloud events client.
#include "drivers/websocket_api/client.hpp"
#include "python/args.hpp"
#include "python/ipc_manager.hpp"
#include "python/registrations/registrations.hpp"

#include <array>

namespace kestrel {

namespace {

// Binds (name, topics, api_key=None, url=None): the optional parameters are
// filled with None before the common binding, which wants every one.
PyObject* add_websocket_api(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 4> a{};
  // The array a holds raw pointers and owns no reference, so the filled dictionary is kept here
  // until the function returns.
  py::Ref keep_args;
  {
    static const std::array<const char*, 4> names{"name", "topics", "api_key", "url"};
    Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
    // A copy, so that the defaults do not change the caller's dictionary; kwargs is null when the
    // call has no keywords.
    py::Ref filled = py::Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!filled) return nullptr;
    for (Py_ssize_t i = 2; i < 4; ++i) {
      // With three positional arguments npos is 3: index 2 is skipped and only url can be filled
      // in. Filling in api_key as well would pass it twice.
      if (npos > i) continue;
      py::Ref key = py::Ref::steal(PyUnicode_FromString(names[i]));
      if (!key) return nullptr;
      // Gives -1 with an exception set on failure, 0 for a missing key and 1 for a given one,
      // whose value is left alone.
      int present = PyDict_Contains(filled.get(), key.get());
      if (present < 0) return nullptr;
      if (!present && PyDict_SetItem(filled.get(), key.get(), Py_None) < 0) return nullptr;
    }
    if (!py::bind_args("add_websocket_api", args, filled.get(), names, a)) return nullptr;
    keep_args = std::move(filled);
  }
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto topics = py::arg_str_seq(a[1], "topics");
  if (!topics) return nullptr;
  // None has to pass, as it is the default, so an empty result here means a failed conversion.
  auto api_key = py::arg_opt_str(a[2], "api_key");
  if (!api_key) return nullptr;
  auto url = py::arg_opt_str(a[3], "url");
  if (!url) return nullptr;
  return register_driver(self, *name, [&](InboundHandle inbound) {
    return std::make_unique<websocket_api::WebSocketApiClient>(*name, std::move(inbound), *api_key, *url, *topics);
  });
}

}  // namespace

const Registration add_websocket_api_registration = {
    "add_websocket_api", add_websocket_api,
    "add_websocket_api($self, name, topics, api_key=None, url=None)\n--\n\n"
    "Register a WebSocket API client driver, subscribed to `topics` from its first connection."};

}  // namespace kestrel
