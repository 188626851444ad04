// The manager's registration method for the engine transport, which starts the
// driver it creates.
#include "drivers/engine_transport/client.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/awaitable.hpp"
#include "python/ipc_manager.hpp"
#include "python/registrations/registrations.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrel {

namespace {

// Turns the driver's start answer into the awaitable's result. No answer at all means the reply
// was dropped unused, an answer holding text is a failed start, and an empty one gives None. Both
// parameters are taken by value because the coroutine runs on after the caller has returned.
runtime::task<PyValue> await_engine_transport(StartReplyReceiver receiver, std::string name) {
  std::optional<StartAnswer> answer = co_await receiver.wait();
  if (!answer) co_return RuntimeErrorText{fmt::format("Engine transport driver '{}' stopped before it started", name)};
  if (*answer) co_return RuntimeErrorText{std::move(**answer)};
  co_return NoneValue{};
}

runtime::task<PyValue> resolved_none() { co_return NoneValue{}; }

// Inserts the driver first and starts it afterwards through the registry, then returns an
// awaitable for the start answer. Argument errors are raised at once, not through the awaitable.
PyObject* connect_engine_transport(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host_call;
  std::array<PyObject*, 5> a{};
  if (!py::bind_args("connect_engine_transport", args, kwargs,
                     std::array<const char*, 5>{"name", "host", "port", "engine_id", "identify_frame"}, a))
    return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto host = py::arg_str(a[1], "host");
  if (!host) return nullptr;
  auto port = py::arg_port(a[2], "port");
  if (!port) return nullptr;
  auto engine_id = py::arg_str(a[3], "engine_id");
  if (!engine_id) return nullptr;
  auto identify_frame = py::arg_str(a[4], "identify_frame");
  if (!identify_frame) return nullptr;

  runtime::io();
  Manager& m = manager_of(self);
  bool known;
  {
    // Held for the lookup alone, because insert needs the registry as well and std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard lock(m.registry_mutex());
    known = m.registry().contains(*name);
  }
  // For a known name the other arguments have been checked but are otherwise ignored: a different
  // host or port does not change the existing driver.
  if (known) return make_awaitable(resolved_none());

  // name is passed without a move, as it is still needed for the insert, the lookup and the error
  // text. engine_id and identify_frame are not used again and are moved.
  auto driver = std::make_unique<engine_transport::WebSocketDirectClient>(
      *name, *host, *port, python_inbound(m.callback_snapshot()),
      engine_transport::EngineTransport{std::move(*engine_id), std::move(*identify_frame)});
  m.insert(*name, std::move(driver));

  auto [reply, receiver] = runtime::make_oneshot<StartAnswer>();
  {
    std::lock_guard lock(m.registry_mutex());
    // The registry owns the driver now, so it is looked up again by name. Calling start under the
    // lock keeps others that take this lock from removing the driver during the call. If the name
    // is gone, reply stays unmoved and is dropped below, which ends the wait with no answer.
    if (auto it = m.registry().find(*name); it != m.registry().end()) it->second->start(std::move(reply));
  }
  PyObject* awaitable = make_awaitable(await_engine_transport(std::move(receiver), *name));
  { StartReply unused = std::move(reply); }  // a name removed meanwhile: the awaitable reads it as dropped
  return awaitable;
}

}  // namespace

// CPython reads the text up to the "--" line as the signature that help() and inspect show, so the
// name in it has to match the method's name.
const Registration connect_engine_transport_registration = {
    "connect_engine_transport", connect_engine_transport,
    "connect_engine_transport($self, name, host, port, engine_id, identify_frame)\n--\n\n"
    "Connect this engine to the engine `engine_id` at `host:port` with an engine transport, a\n"
    "WebSocket Direct client driver named `name`, and start it.\n\n"
    "Made while the engine runs, once the engine's address is known, so it starts on its own\n"
    "rather than with `start_all`. An engine transport already named `name` is kept as it is:\n"
    "there is one per engine, and replacing it would drop its subscriptions. Resolves once the\n"
    "first connection attempt does, then reconnects until its engine answers, sending\n"
    "`identify_frame` first on every connect.\n\n"
    "It takes no broadcasts: everything for the other engine is published to it by name. Its\n"
    "frames may name only `engine_id` as their sender."};

}  // namespace kestrel
