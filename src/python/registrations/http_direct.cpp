// The engine as the HTTP server's delivery target, and the registration
// method add_http_direct.
#include "python/async_bridge.hpp"
#include "drivers/http_direct/server.hpp"
#include "python/registrations/registrations.hpp"
#include "python/ipc_manager.hpp"
#include "python/args.hpp"

#include <array>
#include <utility>

namespace kestrel::http_direct {

namespace {

// Hands envelopes to the engine's message callback through the bridge's
// queue, which schedules many requests' envelopes under one GIL acquisition.
class PythonCallback final : public Sink {
 public:
  PythonCallback(std::string name, py::SharedRef callback) : name_(std::move(name)), callback_(std::move(callback)) {}

  runtime::task<std::optional<std::string>> deliver(std::string json) const override {
    if (!callback_ || !*callback_) co_return std::string("no message callback is set");
    py::SharedRef callback = callback_;
    std::string name = name_;
    auto outcome = co_await deliver_and_report(std::move(callback), std::move(json), std::move(name));
    co_return outcome;
  }

 private:
  const std::string name_;
  const py::SharedRef callback_;
};

}  // namespace

}  // namespace kestrel::http_direct

namespace kestrel {

namespace {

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
  return register_driver(self, *name, [&](py::SharedRef callback) {
    auto sink = std::make_shared<const http_direct::PythonCallback>(*name, std::move(callback));
    return std::make_unique<http_direct::HttpDirectServer>(*name, *host, *port, std::move(*origins), std::move(sink));
  });
}

}  // namespace

const Registration add_http_direct_registration = {
    "add_http_direct", add_http_direct,
    "add_http_direct($self, name, host, port, allowed_origins)\n--\n\n"
    "Register an HTTP Direct server driver.\n\n"
    "Inbound only: it accepts POSTed envelopes and has no peers to send to.\n"
    "`allowed_origins` lists the browser origins allowed to call it."};

}  // namespace kestrel
