/*
 * Turns a C++ coroutine into an asyncio future that Python code can await. make_awaitable creates
 * the future on the running loop and spawns the work on a strand; when the work ends, deliver
 * converts its value and posts a setter to the loop with call_soon_threadsafe, because an asyncio
 * future may only be settled on its loop's thread. Cancellation travels the other way: the
 * future's done-callback posts to the strand, where the signal bound to the work is emitted.
 * Control is the state both directions share.
 */
#include "awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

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

// The capsule owns a heap-allocated shared_ptr, so this drops one share only; the work's
// completion handler holds another.
void destroy_control(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(capsule, "kestrel.control"));
}

// future.add_done_callback target: a cancelled future cancels the work.
PyObject* on_done(PyObject* self, PyObject* fut) {
  py::HostCall host;
  py::Ref cancelled = py::Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  // The callback runs however the future ends. After a normal result or exception cancelled() is
  // false and nothing is emitted.
  if (PyObject_IsTrue(cancelled.get()) == 1) {
    // Copied, so that the posted lambda keeps the Control alive even if the capsule is freed
    // first.
    auto control = *static_cast<std::shared_ptr<Control>*>(PyCapsule_GetPointer(self, "kestrel.control"));
    // This is the loop's thread, and a cancellation signal is not thread-safe: the emit has to
    // take its turn on the strand.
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
  // The future may have been cancelled after the setter was posted, and setting a done future
  // raises InvalidStateError. Check and set both run on the loop's thread, so no other callback
  // comes between them.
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

// Static because a function made by PyCFunction_New keeps a pointer to its definition.
PyMethodDef on_done_def = {"_kestrel_on_done", on_done, METH_O, nullptr};
PyMethodDef set_result_def = {"_kestrel_set_result", set_result, METH_VARARGS, nullptr};
PyMethodDef set_exception_def = {"_kestrel_set_exception", set_exception, METH_VARARGS, nullptr};

// Returns a new reference, or null with a Python exception set. Needs the GIL.
PyObject* to_python(const PyValue& v) {
  struct Visitor {
    PyObject* operator()(const NoneValue&) const { Py_RETURN_NONE; }
    PyObject* operator()(bool b) const { return PyBool_FromLong(b ? 1 : 0); }
    PyObject* operator()(const StartReport& report) const {
      py::Ref list = py::Ref::steal(PyList_New(0));
      if (!list) return nullptr;
      // Each entry becomes a (name, error) tuple, so a report with two entries gives a list of two
      // pairs.
      for (const auto& [name, error] : report) {
        py::Ref n = py::Ref::steal(py::to_str(name)), e = py::Ref::steal(py::to_str(error));
        if (!n || !e) return nullptr;
        py::Ref pair = py::Ref::steal(PyTuple_Pack(2, n.get(), e.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
      }
      return list.release();
    }
    // Builds the exception object without raising it, since set_exception takes it as an argument.
    PyObject* operator()(const RuntimeErrorText& e) const {
      py::Ref text = py::Ref::steal(py::to_str(e.text));
      return text ? PyObject_CallFunctionObjArgs(PyExc_RuntimeError, text.get(), nullptr) : nullptr;
    }
  };
  return std::visit(Visitor{}, v);
}

// On a runtime thread: hand the value to the future's loop.
void deliver(const std::shared_ptr<py::Ref>& loop, const std::shared_ptr<py::Ref>& fut, const PyValue& value) {
  py::PythonEntry entry;
  if (!entry) return;
  bool is_error = std::holds_alternative<RuntimeErrorText>(value);
  py::Ref obj = py::Ref::steal(to_python(value));
  py::Ref fn = py::Ref::steal(PyCFunction_New(is_error ? &set_exception_def : &set_result_def, nullptr));
  if (obj && fn) {
    // A closed loop refuses; nobody is waiting for the result then.
    py::Ref::steal(PyObject_CallMethod(loop->get(), "call_soon_threadsafe", "OOO", fn.get(), fut->get(), obj.get()));
  }
  // A refused call leaves its exception pending on this thread; it must not leak into later Python
  // calls.
  PyErr_Clear();
  // Drop the references while the GIL is held.
  loop->reset();
  fut->reset();
}

}  // namespace

// Call with the GIL held and a loop running in this thread, else get_running_loop raises and null
// is returned. The work starts only after every Python step has succeeded.
PyObject* make_awaitable(runtime::task<PyValue> work) {
  py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  // Held through a shared_ptr so that the completion handler can be copied or moved without
  // touching Python reference counts, which would need the GIL.
  auto loop = std::make_shared<py::Ref>(py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr)));
  if (!*loop) return nullptr;
  auto fut = std::make_shared<py::Ref>(py::Ref::steal(PyObject_CallMethod(loop->get(), "create_future", nullptr)));
  if (!*fut) return nullptr;

  auto control = std::make_shared<Control>(asio::make_strand(runtime::io()));
  py::Ref capsule = py::Ref::steal(
      PyCapsule_New(new std::shared_ptr<Control>(control), "kestrel.control", destroy_control));
  if (!capsule) return nullptr;
  // The capsule becomes the function's self, which is how on_done finds the Control.
  py::Ref callback = py::Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
  if (!callback) return nullptr;
  py::Ref added = py::Ref::steal(PyObject_CallMethod(fut->get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;

  // The caller's own reference, taken before the spawn because the completion handler empties fut.
  PyObject* result = fut->new_ref();
  asio::co_spawn(control->strand, std::move(work),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [loop, fut, control](std::exception_ptr e, PyValue value) {
                                                if (e) {
                                                  // Cancelled (the future is done already) or a fault.
                                                  try {
                                                    std::rethrow_exception(e);
                                                  } catch (const boost::system::system_error& se) {
                                                    // The cancelled path: there is nothing to settle, so
                                                    // deliver is skipped and the references it would
                                                    // have dropped are dropped here under the GIL.
                                                    if (se.code() == asio::error::operation_aborted) {
                                                      py::PythonEntry entry;
                                                      if (entry) {
                                                        loop->reset();
                                                        fut->reset();
                                                      }
                                                      return;
                                                    }
                                                    value = RuntimeErrorText{se.what()};
                                                  } catch (const std::exception& ex) {
                                                    value = RuntimeErrorText{ex.what()};
                                                  } catch (...) {
                                                    value = RuntimeErrorText{"internal error"};
                                                  }
                                                }
                                                deliver(loop, fut, value);
                                              }));
  return result;
}

}  // namespace kestrel
