// asyncio futures for work that runs on the shared runtime.
//
// The future is created on the calling thread's running loop; the work runs
// on the runtime; its result is set on that loop with call_soon_threadsafe,
// only if the future is not done already. Cancelling the future cancels the
// work at its next suspension point.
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

}  // namespace kestrel
