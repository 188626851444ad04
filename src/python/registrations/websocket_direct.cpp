// The manager's registration method for the direct WebSocket server.
#include "drivers/websocket_direct/server.hpp"
#include "python/args.hpp"
#include "python/ipc_manager.hpp"
#include "python/registrations/registrations.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrel {

namespace {

PyObject* add_websocket_direct(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Named host_call because host is the converted argument below.
  py::HostCall host_call;
  std::array<PyObject*, 3> a{};
  if (!py::bind_args("add_websocket_direct", args, kwargs, std::array<const char*, 3>{"name", "host", "port"}, a))
    return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto host = py::arg_str(a[1], "host");
  if (!host) return nullptr;
  // The conversions run in parameter order, so of several unusable values the first one is
  // reported.
  auto port = py::arg_port(a[2], "port");
  if (!port) return nullptr;
  // The factory builds the server from locals captured by reference, so it must not be kept beyond
  // this call.
  return register_driver(self, *name, [&](InboundHandle inbound) {
    return std::make_unique<websocket_direct::WebSocketDirectServer>(*name, *host, *port, std::move(inbound));
  });
}

}  // namespace

// Stands outside the unnamed namespace because kRegistrations in registrations.hpp takes its
// address.
const Registration add_websocket_direct_registration = {
    "add_websocket_direct", add_websocket_direct,
    "add_websocket_direct($self, name, host, port)\n--\n\nRegister a WebSocket Direct server driver."};

}  // namespace kestrel
