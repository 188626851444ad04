// asyncio futures for work that runs on the shared runtime, and for work
// that was done on the caller's thread.
//
// The future is created on the calling thread's running loop; the work runs
// on the runtime; its result is handed back to that loop through the loop's
// channel (an eventfd it watches, released when the loop closes) and set
// there, only if the future is not done already. Cancelling the future
// cancels the work at its next suspension point. Work done at once gets a
// future that is settled before it is returned: nothing is woken for it.
#pragma once

#include "python/ref.hpp"
#include "runtime/runtime.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrel {

struct NoneValue {};
using StartReport = std::vector<std::pair<std::string, std::string>>;
struct RuntimeErrorText {
  std::string text;
};

// What a piece of runtime work hands back to Python.
using PyValue = std::variant<NoneValue, bool, StartReport, RuntimeErrorText>;

// Call with the GIL held. Returns the new future, or null with the exception
// set (asyncio's RuntimeError when no loop runs here); the work is then
// dropped unrun.
PyObject* make_awaitable(runtime::task<PyValue> work);

// The caller's running loop, looked up before a call does its work, so that
// work which needs no waiting is done only when a future can carry its end.
// Without a loop, asyncio's error is kept, to be raised once the call's own
// checks have passed. GIL held throughout.
class CallerLoop {
 public:
  CallerLoop();
  ~CallerLoop();
  CallerLoop(const CallerLoop&) = delete;
  CallerLoop& operator=(const CallerLoop&) = delete;

  explicit operator bool() const { return static_cast<bool>(loop_); }
  // Sets the kept error; returns null.
  PyObject* raise();
  // A future for work on the runtime (null with the error set; the work is
  // then dropped unrun).
  PyObject* awaitable(runtime::task<PyValue> work);
  // A future already settled with value.
  PyObject* done(const PyValue& value);

 private:
  py::Ref loop_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace kestrel
