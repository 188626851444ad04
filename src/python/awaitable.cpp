#include "python/awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrel {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// Shared by the running work and the future's done-callback. The signal is
// only touched on the strand the work runs on.
struct Control {
  explicit Control(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;
};

void destroy_control(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(capsule, "kestrel.control"));
}

// future.add_done_callback target: a cancelled future cancels the work.
PyObject* on_done(PyObject* self, PyObject* fut) {
  py::HostCall host;
  py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) {
    auto control = *static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(self, "kestrel.control"));
    asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

// loop.call_soon_threadsafe targets: settle the future unless it is done.
PyObject* settle(PyObject* args, const char* method) {
  PyObject *fut = nullptr, *value = nullptr;
  if (!PyArg_UnpackTuple(args, method, 2, 2, &fut, &value)) return nullptr;
  py::Ref done = py::Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) == 0) {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(fut, method, "O", value));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* set_result(PyObject*, PyObject* args) {
  py::HostCall host;
  return settle(args, "set_result");
}

PyObject* set_exception(PyObject*, PyObject* args) {
  py::HostCall host;
  return settle(args, "set_exception");
}

PyMethodDef on_done_def = {"_kestrel_on_done", on_done, METH_O, nullptr};
PyMethodDef set_result_def = {"_kestrel_set_result", set_result, METH_VARARGS, nullptr};
PyMethodDef set_exception_def = {"_kestrel_set_exception", set_exception, METH_VARARGS, nullptr};

PyObject* to_python(const PyValue& v) {
  struct Visitor {
    PyObject* operator()(const NoneValue&) const { Py_RETURN_NONE; }
    PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
    PyObject* operator()(const StartReport& report) const {
      py::Ref list = py::Ref::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& [name, error] : report) {
        py::Ref n = py::Ref::steal(py::to_str(name)), e = py::Ref::steal(py::to_str(error));
        if (!n || !e) return nullptr;
        py::Ref pair = py::Ref::steal(PyTuple_Pack(2, n.get(), e.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
      }
      return list.release();
    }
    PyObject* operator()(const RuntimeErrorText& e) const {
      py::Ref text = py::Ref::steal(py::to_str(e.text));
      return text ? PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr) : nullptr;
    }
  };
  return std::visit(Visitor{}, v);
}

// Settles fut with value unless it is done already. GIL held.
void settle_now(PyObject* fut, const PyValue& value) {
  py::Ref done = py::Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
  if (done && PyObject_IsTrue(done.get()) == 0) {
    py::Ref obj = py::Ref::steal(to_python(value));
    if (obj) {
      const char* method = std::holds_alternative<RuntimeErrorText>(value) ? "set_exception" : "set_result";
      py::Ref::steal(PyObject_CallMethod(fut, method, "O", obj.get()));
    }
  }
  PyErr_Clear();
}

// The hand-back of results to one event loop. Runtime threads queue results
// and wake the loop through an eventfd it watches with add_reader, so they
// never wait for the GIL; the loop settles the futures in its own thread.
// The loop's reader holds the channel: when the loop closes (its selector
// drops the reader) or is removed, the channel closes its eventfd, and
// results that come later take the call_soon_threadsafe road.
struct LoopChannel {
  int efd = -1;
  std::mutex mutex;
  bool closed = false;                                                // guarded by mutex
  std::vector<std::pair<std::shared_ptr<py::Ref>, PyValue>> pending;  // guarded by mutex

  // False when the channel is closed: the caller hands the value on itself.
  bool push(std::shared_ptr<py::Ref>& fut, PyValue& value) {
    bool wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      wake = pending.empty();
      pending.emplace_back(std::move(fut), std::move(value));
    }
    if (wake) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
    }
    return true;
  }
};

using ChannelHandle = std::shared_ptr<LoopChannel>;

ChannelHandle& channel_of(PyObject* capsule) {
  return *static_cast<ChannelHandle*>(PyCapsule_GetPointer(capsule, "kestrel.loop_channel"));
}

PyObject* drain_channel(PyObject* self, PyObject*) {
  py::HostCall host;
  LoopChannel& channel = *channel_of(self);
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(channel.efd, &count, sizeof count);
  std::vector<std::pair<std::shared_ptr<py::Ref>, PyValue>> batch;
  {
    std::lock_guard lock(channel.mutex);
    batch.swap(channel.pending);
  }
  for (auto& [fut, value] : batch) {
    settle_now(fut->get(), value);
    fut->reset();
  }
  Py_RETURN_NONE;
}

PyMethodDef drain_def = {"_kestrel_drain", drain_channel, METH_NOARGS, nullptr};

// Channels by loop. A loop is held only through a weak reference, so the
// bridge never keeps one alive; an entry whose loop is gone is stale (its
// address may be reused). Touched with the GIL held only.
struct ChannelEntry {
  PyObject* loop;  // not owned; compared only
  py::Ref weak;
  std::weak_ptr<LoopChannel> channel;  // expired when the loop cannot watch a descriptor
};
std::vector<ChannelEntry>& g_channels = *new std::vector<ChannelEntry>;

// The capsule's destructor: the reader is gone, so the loop has closed or
// dropped it. Results still queued are dropped with it. GIL held.
void release_channel(PyObject* capsule) {
  py::HostCall host;
  auto* handle = static_cast<ChannelHandle*>(PyCapsule_GetPointer(capsule, "kestrel.loop_channel"));
  if (!handle) {
    PyErr_Clear();
    return;
  }
  std::vector<std::pair<std::shared_ptr<py::Ref>, PyValue>> dropped;
  {
    std::lock_guard lock((*handle)->mutex);
    (*handle)->closed = true;
    dropped.swap((*handle)->pending);
    ::close((*handle)->efd);
  }
  for (auto& [fut, value] : dropped) fut->reset();
  std::erase_if(g_channels, [&](const ChannelEntry& e) { return e.channel.lock() == *handle; });
  delete handle;
}

bool alive(const ChannelEntry& e) { return PyWeakref_GetObject(e.weak.get()) == e.loop; }

// The channel of loop, made on first use; null when the loop cannot watch a
// file descriptor or is closed (the results then go through
// call_soon_threadsafe).
ChannelHandle channel_for(PyObject* loop) {
  for (auto it = g_channels.begin(); it != g_channels.end(); ++it) {
    if (it->loop != loop) continue;
    if (alive(*it)) return it->channel.lock();
    g_channels.erase(it);
    break;
  }
  py::Ref weak = py::Ref::steal(PyWeakref_NewRef(loop, nullptr));
  if (!weak) {
    PyErr_Clear();
    return nullptr;
  }
  auto channel = std::make_shared<LoopChannel>();
  channel->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool watched = false;
  if (channel->efd >= 0) {
    auto* handle = new ChannelHandle(channel);
    py::Ref capsule = py::Ref::steal(PyCapsule_New(handle, "kestrel.loop_channel", release_channel));
    if (!capsule) {
      delete handle;
      ::close(channel->efd);
    } else {
      py::Ref drain = py::Ref::steal(PyCFunction_New(&drain_def, capsule.get()));
      py::Ref added =
          drain ? py::Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", channel->efd, drain.get())) : py::Ref();
      watched = static_cast<bool>(added);
      // Without the reader, dropping the capsule closes the eventfd.
    }
  }
  PyErr_Clear();
  if (!watched) channel.reset();
  g_channels.push_back(ChannelEntry{loop, std::move(weak), channel});
  return channel;
}

// On a runtime thread: hand the value to the future's loop.
void deliver(const ChannelHandle& channel, std::shared_ptr<py::Ref> fut, PyValue value) {
  if (channel && channel->push(fut, value)) return;
  py::PythonEntry entry;
  if (!entry) return;
  bool is_error = std::holds_alternative<RuntimeErrorText>(value);
  py::Ref loop = py::Ref::steal(PyObject_CallMethod(fut->get(), "get_loop", nullptr));
  py::Ref obj = py::Ref::steal(to_python(value));
  py::Ref fn = py::Ref::steal(PyCFunction_New(is_error ? &set_exception_def : &set_result_def, nullptr));
  if (loop && obj && fn) {
    // A closed loop refuses; nobody is waiting for the result then.
    py::Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOO", fn.get(), fut->get(), obj.get()));
  }
  PyErr_Clear();
  // Drop the references while the GIL is held.
  fut->reset();
}

// The work, then its result handed over at once. Left to co_spawn's
// completion, a result of work that never suspended would be posted behind
// whatever the work queued (a fan-out's writers, say), and the caller would
// wait for all of it.
runtime::task<void> run_and_deliver(runtime::task<PyValue> work, ChannelHandle channel, std::shared_ptr<py::Ref> fut) {
  PyValue value = co_await std::move(work);
  deliver(channel, std::move(fut), std::move(value));
}

PyObject* running_loop() {
  static PyObject* get_running_loop = [] {
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
  }();
  if (!get_running_loop) return nullptr;
  return PyObject_CallNoArgs(get_running_loop);
}

PyObject* awaitable_on(PyObject* loop, runtime::task<PyValue> work) {
  ChannelHandle channel = channel_for(loop);
  auto fut = std::make_shared<py::Ref>(py::Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr)));
  if (!*fut) return nullptr;

  auto control = std::make_shared<Control>(asio::make_strand(runtime::io()));
  py::Ref capsule =
      py::Ref::steal(PyCapsule_New(new std::shared_ptr<Control>(control), "kestrel.control", destroy_control));
  if (!capsule) return nullptr;
  py::Ref callback = py::Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
  if (!callback) return nullptr;
  py::Ref added = py::Ref::steal(PyObject_CallMethod(fut->get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  PyObject* result = fut->new_ref();
  auto run = run_and_deliver(std::move(work), channel, fut);
  asio::co_spawn(control->strand, std::move(run),
                 asio::bind_cancellation_slot(control->signal.slot(), [fut, control, channel](std::exception_ptr e) {
                   if (!e) return;
                   PyValue value;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     // Cancelled: the future is done already; its references
                     // are released the next time the library holds the GIL.
                     if (se.code() == asio::error::operation_aborted) return;
                     value = RuntimeErrorText{se.what()};
                   } catch (const std::exception& ex) {
                     value = RuntimeErrorText{ex.what()};
                   } catch (...) {
                     value = RuntimeErrorText{"internal error"};
                   }
                   deliver(channel, fut, std::move(value));
                 }));
  return result;
}

}  // namespace

PyObject* make_awaitable(runtime::task<PyValue> work) {
  py::Ref loop = py::Ref::steal(running_loop());
  if (!loop) return nullptr;
  return awaitable_on(loop.get(), std::move(work));
}

CallerLoop::CallerLoop() : loop_(py::Ref::steal(running_loop())) {
  if (!loop_) PyErr_Fetch(&type_, &value_, &traceback_);
}

CallerLoop::~CallerLoop() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

PyObject* CallerLoop::raise() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
  return nullptr;
}

PyObject* CallerLoop::awaitable(runtime::task<PyValue> work) { return awaitable_on(loop_.get(), std::move(work)); }

PyObject* CallerLoop::done(const PyValue& value) {
  static PyObject* create_future = PyUnicode_InternFromString("create_future");
  static PyObject* set_result = PyUnicode_InternFromString("set_result");
  static PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  if (!create_future || !set_result || !set_exception) return nullptr;
  py::Ref fut = py::Ref::steal(PyObject_CallMethodObjArgs(loop_.get(), create_future, nullptr));
  if (!fut) return nullptr;
  py::Ref obj = py::Ref::steal(to_python(value));
  if (!obj) return nullptr;
  PyObject* method = std::holds_alternative<RuntimeErrorText>(value) ? set_exception : set_result;
  py::Ref r = py::Ref::steal(PyObject_CallMethodObjArgs(fut.get(), method, obj.get(), nullptr));
  if (!r) return nullptr;
  return fut.release();
}

}  // namespace kestrel
