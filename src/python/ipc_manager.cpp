/*
 * Keeps a registry of named drivers and exposes it to Python as a class whose methods start, stop,
 * query and message them. A messaging call parses its arguments, looks up the caller's event loop,
 * then walks the registry under its mutex, letting drivers finish work at once where possible and
 * collecting futures for the rest. Those futures are awaited one after another on the runtime,
 * after the mutex has been released. The message callback has a mutex of its own and is handed to
 * a driver as a snapshot when that driver is registered, so it has to be set beforehand to reach
 * it.
 */
#include "python/ipc_manager.hpp"

#include "escape.hpp"
#include "log.hpp"
#include "python/args.hpp"
#include "python/async_bridge.hpp"
#include "python/awaitable.hpp"
#include "python/registrations/registrations.hpp"

#include <array>
#include <vector>

namespace kestrel {

// ---------------------------------------------------------------------------
// The registry

Manager::Manager() = default;

// Builds a separate holder around the current callback, so a later set_callback does not change
// what an earlier caller received. The result is null when no callback is set or the interpreter
// is gone, and the host object is not touched in the latter case.
py::SharedRef Manager::callback_snapshot() {
  std::lock_guard lock(callback_mutex_);
  if (!on_message_ || !py::interpreter_alive()) return nullptr;
  return std::make_shared<const py::Ref>(py::Ref::borrow((*on_message_).get()));
}

void Manager::set_callback(py::SharedRef callback) {
  // Declared outside the locked block so that the previous callback is released after the mutex is
  // unlocked. Dropping the last reference to a Python object can run arbitrary Python code, which
  // could call back into this manager and block on the same mutex.
  py::SharedRef old;
  {
    std::lock_guard lock(callback_mutex_);
    old = std::exchange(on_message_, std::move(callback));
  }
}

// A name maps to one driver: try_emplace finds an existing entry or makes an empty one, and the
// assignment fills it either way. A replaced driver's destructor runs with the registry mutex
// held, so it must not call back into the registry.
void Manager::insert(const std::string& name, std::unique_ptr<Driver> driver) {
  std::lock_guard lock(registry_mutex_);
  auto [it, inserted] = registry_.try_emplace(name);
  it->second = std::move(driver);  // an old driver is discarded here, without stop
}

// ---------------------------------------------------------------------------
// The host class

namespace {

// The instance owns core through a raw pointer: manager_new creates it and manager_dealloc deletes
// it.
struct ManagerObject {
  PyObject_HEAD Manager* core;
};

// Null until manager_type has built the class completely; afterwards it holds a reference of its
// own, separate from those given to callers.
PyObject* g_type = nullptr;

// Runs driver futures one after another, each to its end, then resolves.
runtime::task<PyValue> run_in_order(std::vector<DriverFuture> futures, PyValue result) {
  // The vector was taken by value, so the coroutine frame owns the futures after the calling
  // method has returned. Each is awaited to its end before the next begins, and an empty vector
  // goes straight to the result.
  for (auto& f : futures) co_await std::move(f);
  co_return result;
}

// Reports failures only. If driver a starts and driver b answers with the text "port busy", the
// result is one pair, ("b", "port busy"); an empty list means that all of them started.
runtime::task<PyValue> read_start_replies(std::vector<std::pair<std::string, StartReplyReceiver>> pending) {
  StartReport report;
  for (auto& [name, rx] : pending) {
    std::optional<StartAnswer> answer = co_await rx.wait();
    // There are two levels here: an empty outer value means that the sender went away without
    // answering, while an empty inner value is the driver's way of saying that it started.
    if (!answer) {
      report.emplace_back(name, "Start channel dropped");
    } else if (*answer) {
      report.emplace_back(name, std::move(**answer));
    } else {
      LOG_DEBUG(log::targets::ipc_manager, "IPCManager: Driver '{}' started", name);
    }
  }
  co_return report;
}

template <std::size_t N>
bool bind_params(const char* func, PyObject* args, PyObject* kwargs, const std::array<const char*, N>& names,
                 std::array<PyObject*, N>& out) {
  return py::bind_args(func, args, kwargs, names, out);
}

bool no_args(const char* func, PyObject* args, PyObject* kwargs) {
  std::array<const char*, 0> names{};
  std::array<PyObject*, 0> out{};
  return bind_params(func, args, kwargs, names, out);
}

// The registry's names for the known-drivers list, escaped and quoted.
bool is_hidden(char32_t c) {
  // The ranges include both ends: 0x1f and 0x7f count as hidden, while 0x20 and 0x7e do not.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x300 && c <= 0x36f) ||
         (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5bd) || (c >= 0x610 && c <= 0x61a) ||
         (c >= 0x64b && c <= 0x65f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfe20 && c <= 0xfe2f) || c == 0xfeff ||
         (c >= 0xe0000 && c <= 0xe0fff);
}

// Names come from Python str, so they are well-formed; a stray byte would go
// through as it is.
void append_escaped(std::string& out, const std::string& s) {
  escape::append_quoted(out, s, is_hidden, escape::Invalid::Raw);
}

// Neither the type of self nor the pointer is checked, so self must be an instance that
// manager_new has finished building.
Manager& core(PyObject* self) { return *reinterpret_cast<ManagerObject*>(self)->core; }

// --- lifecycle ---------------------------------------------------------------

PyObject* manager_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  if (!no_args("KestrelIPCManager", args, kwargs)) return nullptr;
  // The slot is read through the API because the type is a heap type built from a spec. The
  // allocator returns zeroed memory, so core is null until it is assigned below.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  try {
    reinterpret_cast<ManagerObject*>(self)->core = new Manager();
  } catch (const std::exception& e) {
    // This runs manager_dealloc on the half-built object. core is still null at that point, and
    // deleting a null pointer does nothing.
    Py_DECREF(self);
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  return self;
}

void manager_dealloc(PyObject* self) {
  py::HostCall host;
  // Read before the memory is freed, since self can no longer be used to find its type afterwards.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ManagerObject*>(self)->core;  // discards every driver without stop
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type, so it is given back here; without
  // this the type's count would grow with every manager created.
  Py_DECREF(type);
}

// --- start and stop ------------------------------------------------------------

PyObject* start_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  if (!no_args("start_all", args, kwargs)) return nullptr;
  runtime::io();
  Manager& m = core(self);
  // Names are copied next to their receivers so that the wait needs neither the lock nor the
  // registry, and drivers may be removed in the meantime.
  std::vector<std::pair<std::string, StartReplyReceiver>> pending;
  {
    std::lock_guard lock(m.registry_mutex());
    for (auto& [name, driver] : m.registry()) {
      // Each driver gets the sending half of its own one-shot channel. Only the request to start
      // is made under the lock; the answers are read later on the runtime.
      auto [reply, receiver] = runtime::make_oneshot<StartAnswer>();
      driver->start(std::move(reply));
      pending.emplace_back(name, std::move(receiver));
    }
  }
  return make_awaitable(read_start_replies(std::move(pending)));
}

PyObject* stop_all(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  if (!no_args("stop_all", args, kwargs)) return nullptr;
  runtime::io();
  Manager& m = core(self);
  {
    std::lock_guard lock(m.registry_mutex());
    // Stopping leaves the drivers registered, so a later start_all reaches them again.
    for (auto& [name, driver] : m.registry()) driver->stop();
  }
  // The stop calls have already returned, so there are no futures to wait for and the awaitable
  // just resolves to None.
  return make_awaitable(run_in_order({}, NoneValue{}));
}

PyObject* drop_engine_transport(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!bind_params("drop_engine_transport", args, kwargs, std::array<const char*, 1>{"name"}, a)) return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  runtime::io();
  Manager& m = core(self);
  {
    std::lock_guard lock(m.registry_mutex());
    auto it = m.registry().find(*name);
    if (it != m.registry().end()) {
      // Ownership moves out before the entry is erased, which keeps the driver alive for the stop
      // call. It is then destroyed at the end of this block, still under the registry lock.
      std::unique_ptr<Driver> driver = std::move(it->second);
      m.registry().erase(it);
      driver->stop();
    }
  }
  Py_RETURN_NONE;
}

// --- messaging -------------------------------------------------------------------

// The awaitable of a call whose work is done except for pending: an already
// settled future when nothing is left to run.
PyObject* finish_call(CallerLoop& loop, std::vector<DriverFuture> pending, PyValue result) {
  // Callers get here after their own checks, so an unknown driver in publish_to, for instance,
  // raises KeyError even when no loop is running.
  if (!loop) return loop.raise();  // pending is dropped unrun
  if (pending.empty()) return loop.done(result);
  return loop.awaitable(run_in_order(std::move(pending), std::move(result)));
}

// Collects what a driver's operation left to run. Work is done on the
// calling thread only while a loop can carry the call's end and no earlier
// driver of this call left work behind: the drivers after one that has to
// wait are reached after it, and a cancelled call stops before them.
struct CallWork {
  // The loop is tested once, at construction, and no reference to it is kept.
  explicit CallWork(const CallerLoop& loop) : now(static_cast<bool>(loop)) {}
  bool now;
  std::vector<DriverFuture> pending;

  // Turns false with the first add and stays so for the rest of the call. With drivers A, B and C,
  // if A finishes at once and B leaves a future, C takes the deferred path and any future it
  // returns is queued behind B's.
  bool may_do_now() const { return now && pending.empty(); }
  void add(DriverFuture f) { pending.push_back(std::move(f)); }
};

PyObject* broadcast(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 2> a{};
  if (!bind_params("broadcast", args, kwargs, std::array<const char*, 2>{"message_json", "topic"}, a)) return nullptr;
  auto message = py::arg_str(a[0], "message_json");
  if (!message) return nullptr;
  // An empty outer value means the argument was rejected; a topic of None is an accepted argument
  // whose inner value is empty.
  auto topic = py::arg_opt_str(a[1], "topic");
  if (!topic) return nullptr;
  Manager& m = core(self);
  // Looked up before any driver is touched, because the result decides whether drivers may do work
  // on this thread.
  CallerLoop loop;
  CallWork work(loop);
  {
    std::lock_guard lock(m.registry_mutex());
    for (auto& [name, driver] : m.registry()) {
      if (!driver->accepts_broadcast()) continue;
      if (work.may_do_now()) {
        // The message and topic are passed without moving, as the drivers that follow need them
        // too.
        PublishNowResult r = driver->publish_now(*message, *topic);
        // Only a future matters here. A driver that refuses the message is passed over and does
        // not make the broadcast fail.
        if (auto* f = std::get_if<DriverFuture>(&r)) work.add(std::move(*f));
      } else {
        PublishResult r = driver->publish(*message, *topic);
        if (auto* f = std::get_if<DriverFuture>(&r)) work.add(std::move(*f));
      }
    }
  }
  return finish_call(loop, std::move(work.pending), NoneValue{});
}

PyObject* publish_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 3> a{};
  if (!bind_params("publish_to", args, kwargs, std::array<const char*, 3>{"message_json", "topic", "driver_name"}, a))
    return nullptr;
  auto message = py::arg_str(a[0], "message_json");
  if (!message) return nullptr;
  auto topic = py::arg_opt_str(a[1], "topic");
  if (!topic) return nullptr;
  auto driver_name = py::arg_str(a[2], "driver_name");
  if (!driver_name) return nullptr;
  Manager& m = core(self);
  CallerLoop loop;
  CallWork work(loop);
  // Filled in under the lock but turned into a Python exception only after it is released.
  // error_type also serves as the flag that something went wrong.
  std::string error;
  PyObject* error_type = nullptr;
  {
    std::lock_guard lock(m.registry_mutex());
    auto it = m.registry().find(*driver_name);
    if (it == m.registry().end()) {
      // Builds a bracketed list with a comma and space between names; an empty registry gives
      // "[]".
      std::string known = "[";
      bool first = true;
      for (auto& [name, driver] : m.registry()) {
        if (!first) known += ", ";
        first = false;
        append_escaped(known, name);
      }
      known += "]";
      error = fmt::format("Unknown IPC driver '{}'. Known drivers: {}", *driver_name, known);
      error_type = PyExc_KeyError;
    } else {
      std::optional<PublishRefusal> refusal;
      if (work.may_do_now()) {
        // Moving is fine here, unlike in broadcast, because a single driver is addressed and just
        // one of the two branches runs. driver_name is left intact for the error messages below.
        PublishNowResult r = it->second->publish_now(std::move(*message), std::move(*topic));
        if (auto* f = std::get_if<DriverFuture>(&r)) work.add(std::move(*f));
        if (auto* no = std::get_if<PublishRefusal>(&r)) refusal = *no;
      } else {
        PublishResult r = it->second->publish(std::move(*message), std::move(*topic));
        if (auto* f = std::get_if<DriverFuture>(&r)) work.add(std::move(*f));
        if (auto* no = std::get_if<PublishRefusal>(&r)) refusal = *no;
      }
      // Comparing an empty optional with a value gives false, so an accepted message passes both
      // tests. Any refusal other than InboundOnly is reported as not running.
      if (refusal == PublishRefusal::InboundOnly) {
        error = fmt::format("Driver '{}' is inbound-only and cannot publish", *driver_name);
        error_type = PyExc_RuntimeError;
      } else if (refusal) {
        error = fmt::format("Driver '{}' is not running", *driver_name);
        error_type = PyExc_RuntimeError;
      }
    }
  }
  if (error_type) {
    py::Ref text = py::Ref::steal(py::to_str(error));
    // If the text could not be made, the exception from that failure is left in place and null is
    // still returned.
    if (text) PyErr_SetObject(error_type, text.get());
    return nullptr;
  }
  return finish_call(loop, std::move(work.pending), NoneValue{});
}

// Shared body of subscribe and unsubscribe. The awaitable resolves to False when a named driver
// does not exist, where publish_to raises KeyError, and to True otherwise, even if no name was
// given and the registry is empty.
PyObject* change_subscription(const char* func, PyObject* self, PyObject* args, PyObject* kwargs, bool subscribe) {
  py::HostCall host;
  std::array<PyObject*, 2> a{};
  if (!bind_params(func, args, kwargs, std::array<const char*, 2>{"topic", "driver_name"}, a)) return nullptr;
  auto topic = py::arg_str(a[0], "topic");
  if (!topic) return nullptr;
  auto driver_name = py::arg_opt_str(a[1], "driver_name");
  if (!driver_name) return nullptr;
  Manager& m = core(self);
  CallerLoop loop;
  CallWork work(loop);
  bool found = true;
  {
    std::lock_guard lock(m.registry_mutex());
    // Must be called with the registry lock held, since it uses a driver that another thread could
    // otherwise remove.
    auto call = [&](Driver& d) {
      if (work.may_do_now()) {
        ChangeNowResult r = subscribe ? d.subscribe_now(*topic) : d.unsubscribe_now(*topic);
        if (auto* f = std::get_if<DriverFuture>(&r)) work.add(std::move(*f));
      } else {
        // The deferred form hands back a future in every case, unlike publish, so there is no
        // variant to inspect.
        work.add(subscribe ? d.subscribe(*topic) : d.unsubscribe(*topic));
      }
    };
    // No driver name means every registered driver, in registry order.
    if (!*driver_name) {
      for (auto& [name, driver] : m.registry()) call(*driver);
    } else if (auto it = m.registry().find(**driver_name); it != m.registry().end()) {
      call(*it->second);
    } else {
      found = false;
    }
  }
  return finish_call(loop, std::move(work.pending), found);
}

PyObject* subscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return change_subscription("subscribe", self, args, kwargs, true);
}

PyObject* unsubscribe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return change_subscription("unsubscribe", self, args, kwargs, false);
}

// --- callback and queries --------------------------------------------------------

PyObject* set_on_message_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!bind_params("set_on_message_callback", args, kwargs, std::array<const char*, 1>{"callback"}, a)) return nullptr;
  // Affects drivers registered from now on; those already made keep the snapshot they were given
  // in register_driver.
  core(self).set_callback(std::make_shared<const py::Ref>(py::Ref::borrow(a[0])));
  Py_RETURN_NONE;
}

PyObject* get_driver_names(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  if (!no_args("get_driver_names", args, kwargs)) return nullptr;
  Manager& m = core(self);
  // The names are copied first so that no Python object is created under the lock. Allocating one
  // can trigger garbage collection, whose finalizers may call into this manager again.
  std::vector<std::string> names;
  {
    std::lock_guard lock(m.registry_mutex());
    for (auto& [name, driver] : m.registry()) names.push_back(name);
  }
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& n : names) {
    py::Ref s = py::Ref::steal(py::to_str(n));
    // The list takes its own reference to the string, so s can drop its one each time round. On
    // failure the partly filled list is released by its holder.
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// Runs q on the named driver under the registry lock and converts the copied answer afterwards.
// None stands both for an unknown name and for a driver that has no value to give, so callers
// cannot tell the two apart.
template <class Query>
PyObject* query(const char* func, PyObject* self, PyObject* args, PyObject* kwargs, Query q) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!bind_params(func, args, kwargs, std::array<const char*, 1>{"name"}, a)) return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  Manager& m = core(self);
  std::optional<std::string> out;
  {
    std::lock_guard lock(m.registry_mutex());
    auto it = m.registry().find(*name);
    if (it != m.registry().end()) out = q(*it->second);
  }
  if (!out) Py_RETURN_NONE;
  return py::to_str(*out);
}

PyObject* get_driver_status(PyObject* self, PyObject* args, PyObject* kwargs) {
  return query("get_driver_status", self, args, kwargs,
               [](Driver& d) -> std::optional<std::string> { return d.status(); });
}

PyObject* get_driver_url(PyObject* self, PyObject* args, PyObject* kwargs) {
  return query("get_driver_url", self, args, kwargs, [](Driver& d) { return d.url(); });
}

PyObject* get_driver_error(PyObject* self, PyObject* args, PyObject* kwargs) {
  return query("get_driver_error", self, args, kwargs, [](Driver& d) { return d.error_message(); });
}

// Expands to two fields of a PyMethodDef, the function pointer and its flags. The flags must match
// the three-argument signature, because the casts remove the type check; the step through void
// (*)() avoids a compiler warning about incompatible function types.
#define KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS

const char* const class_doc =
    "KestrelIPCManager()\n--\n\n"
    "Central IPC manager exposed to Python.\n\n"
    "Python delegates driver creation, lifecycle, and broadcasting to this struct.\n\n"
    "The manager is shared by two host threads, each running its own event loop: the engine's\n"
    "loop calls `broadcast` and `publish_to`, the WebSocket loop calls `subscribe` and\n"
    "`unsubscribe`. Any method may be called from either thread.";

const char* const subscribe_doc =
    "subscribe($self, topic, driver_name)\n--\n\n"
    "Subscribe a driver to a topic.\n\n"
    "Each driver's future is taken while the `drivers` lock is held and awaited afterwards on\n"
    "the shared runtime, so the call is asynchronous from end to end.";

// The type keeps pointers into this array rather than copies, so the table is static and must not
// grow once it has been built, or those pointers would dangle.
std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t;
    for (const Registration* r : kRegistrations)
      t.push_back({r->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(r->fn)),
                   METH_VARARGS | METH_KEYWORDS, r->doc});
    t.push_back({"drop_engine_transport", KW(drop_engine_transport),
                 "drop_engine_transport($self, name)\n--\n\n"
                 "Stop and remove the engine transport driver `name`, so the next connect to that engine dials\n"
                 "afresh.\n\nDoes nothing if there is no such driver."});
    t.push_back({"set_on_message_callback", KW(set_on_message_callback),
                 "set_on_message_callback($self, callback)\n--\n\n"
                 "Set the Python callback for incoming messages from all drivers."});
    t.push_back({"start_all", KW(start_all), "start_all($self)\n--\n\nStart all registered drivers."});
    t.push_back({"stop_all", KW(stop_all), "stop_all($self)\n--\n\nStop all running drivers."});
    t.push_back({"broadcast", KW(broadcast),
                 "broadcast($self, message_json, topic)\n--\n\n"
                 "Fan a message out to every running driver.\n\n"
                 "Each driver decides who among its own peers receives it, by topic. A `None` topic reaches\n"
                 "every peer."});
    t.push_back({"publish_to", KW(publish_to),
                 "publish_to($self, message_json, topic, driver_name)\n--\n\n"
                 "Publish a JSON message to a single named driver.\n\n"
                 "Mirrors `broadcast` but targets exactly one driver. Used to address a specific engine\n"
                 "transport or control-plane driver: broadcasting the same message across every registered\n"
                 "driver would route it to the wrong place.\n\n"
                 "Returns an error if the driver name is unknown."});
    t.push_back({"subscribe", KW(subscribe), subscribe_doc});
    t.push_back({"unsubscribe", KW(unsubscribe),
                 "unsubscribe($self, topic, driver_name)\n--\n\n"
                 "Unsubscribe a driver from a topic. See `subscribe` for the same\n"
                 "snapshot-then-await pattern."});
    t.push_back({"get_driver_names", KW(get_driver_names),
                 "get_driver_names($self)\n--\n\nGet names of all registered drivers."});
    t.push_back({"get_driver_status", KW(get_driver_status),
                 "get_driver_status($self, name)\n--\n\nGet status of a specific driver."});
    t.push_back(
        {"get_driver_url", KW(get_driver_url),
         "get_driver_url($self, name)\n--\n\nGet the URL a client dials to reach this engine through a driver."});
    t.push_back({"get_driver_error", KW(get_driver_error),
                 "get_driver_error($self, name)\n--\n\nGet error message of a specific driver."});
    // The all-null entry marks the end of the table for the interpreter, so new methods have to be
    // added above it.
    t.push_back({nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table;
}

}  // namespace

Manager& manager_of(PyObject* self) { return core(self); }

PyObject* register_driver(PyObject* self, const std::string& name,
                          const std::function<std::unique_ptr<Driver>(InboundHandle)>& make) {
  Manager& m = core(self);
  // The driver is built before insert takes the registry lock, so make may be slow or throw
  // without blocking other calls or changing the registry. Registering a name a second time
  // replaces its driver.
  m.insert(name, make(python_inbound(m.callback_snapshot())));
  Py_RETURN_NONE;
}

PyObject* manager_type() {
  // The class is built on the first successful call and reused after that.
  if (!g_type) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(manager_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(manager_dealloc)},
        {Py_tp_methods, method_table().data()},
        {Py_tp_doc, const_cast<char*>(class_doc)},
        {0, nullptr},
    };
    // The flags do not include Py_TPFLAGS_BASETYPE, so Python code cannot subclass the manager.
    // The slots and spec may be locals, as they are read only during the build.
    PyType_Spec type_spec = {"KestrelIPCManager", static_cast<int>(sizeof(ManagerObject)), 0, Py_TPFLAGS_DEFAULT,
                             slots};
    // The type name carries no module prefix; the interpreter warns about
    // that while it builds the type, so silence the warning for the call and
    // set __module__ right after.
    py::Ref warnings = py::Ref::steal(PyImport_ImportModule("warnings"));
    py::Ref guard =
        warnings ? py::Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr)) : py::Ref();
    py::Ref entered = guard ? py::Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr)) : py::Ref();
    // Each step above is skipped when the one before it failed, so this single test covers the
    // import, the guard and entering it.
    if (!entered) return nullptr;
    py::Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
    g_type = PyType_FromSpec(&type_spec);
    // Leaving the guard puts the saved warning filters back; otherwise the "ignore" filter would
    // remain in force for the rest of the process.
    py::Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!g_type) return nullptr;
    py::Ref module = py::Ref::steal(PyUnicode_FromString("quillmar_app._kestrel._kestrel_lib"));
    if (!module || PyObject_SetAttrString(g_type, "__module__", module.get()) < 0) {
      // Clearing the cache makes the next call build the type again instead of handing out one
      // without its __module__.
      Py_CLEAR(g_type);
      return nullptr;
    }
  }
  // The caller receives a new reference, and the cached pointer keeps its own.
  Py_INCREF(g_type);
  return g_type;
}

}  // namespace kestrel
