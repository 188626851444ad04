// The manager's registration method for the HTTP direct server.
#include "drivers/http_direct/server.hpp"
#include "python/args.hpp"
#include "python/ipc_manager.hpp"
#include "python/registrations/registrations.hpp"

#include <array>

namespace kestrel {

namespace {

// Checks the arguments in order and leaves the rest to register_driver. A name already in use is
// replaced, unlike in connect_engine_transport, and the earlier driver is discarded without a
// stop.
PyObject* add_http_direct(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host_call;
  std::array<PyObject*, 4> a{};
  if (!py::bind_args("add_http_direct", args, kwargs,
                     std::array<const char*, 4>{"name", "host", "port", "allowed_origins"}, a))
    return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto host = py::arg_str(a[1], "host");
  if (!host) return nullptr;
  auto port = py::arg_port(a[2], "port");
  if (!port) return nullptr;
  auto origins = py::arg_str_seq(a[3], "allowed_origins");
  if (!origins) return nullptr;
  // Can run only once, since it moves the origins out. name is not moved: register_driver holds a
  // reference to the same string and inserts under it after the driver is built.
  return register_driver(self, *name, [&](InboundHandle inbound) {
    return std::make_unique<http_direct::HttpDirectServer>(*name, *host, *port, std::move(*origins),
                                                           std::move(inbound));
  });
}

}  // namespace

// The parameter names in the signature line repeat those given to bind_args, so a renamed argument
// has to change in both places.
const Registration add_http_direct_registration = {
    "add_http_direct", add_http_direct,
    "add_http_direct($self, name, host, port, allowed_origins)\n--\n\n"
    "Register an HTTP Direct server driver.\n\n"
    "Inbound only: it accepts POSTed envelopes and has no peers to send to.\n"
    "`allowed_origins` lists the browser origins allowed to call it."};

}  // namespace kestrel
