// The hand-over of inbound envelopes to the engine's event loop.
#pragma once

#include "drivers/inbound.hpp"
#include "python/ref.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>

namespace kestrel {

// capture_event_loop(): stores the running loop in the process-wide slot the
// first time; later calls change nothing. Called from Python.
PyObject* capture_event_loop(PyObject* module, PyObject* unused);
extern const char* const capture_event_loop_doc;

// The engine's message callback as a driver's inbound sink; null when the
// callback is. Deliveries from all drivers reach Python in batches under one
// GIL acquisition, in the order they were queued; a flush completes once its
// envelopes are queued, waiting while the queue is very long. The sink is
// alive while the interpreter is.
InboundHandle python_inbound(py::SharedRef callback);

}  // namespace kestrel
