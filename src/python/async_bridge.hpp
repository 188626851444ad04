// The hand-over of inbound envelopes to the engine's event loop.
#pragma once

#include "python/ref.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>

namespace kestrel {

// capture_event_loop(): stores the running loop in the process-wide slot the
// first time; later calls change nothing. Called from Python.
PyObject* capture_event_loop(PyObject* module, PyObject* unused);
extern const char* const capture_event_loop_doc;

// A new counted handle to a host object, or null when the interpreter is not
// running (never started or finalising).
py::SharedRef clone_pyobject(PyObject* object);

// Calls callback(json.loads(message_json), source) and hands the coroutine to
// the captured loop. Runs on a runtime thread; returns the host error's text
// on failure. While the interpreter finalises, logs a debug line and drops
// the envelope (success).
std::optional<std::string> schedule_python_async_callback(const py::SharedRef& callback, std::string message_json,
                                                          std::string source);

// Called with the driver's context text and the host error's text when a
// delivery fails.
using DeliveryErrorSink = void (*)(const std::string& context, const std::string& error);

// The same hand-over, queued: deliveries from all drivers reach Python in
// batches under one GIL acquisition, in the order they were queued. Completes
// once queued (waiting while the queue is very long); a failure is reported
// through on_error(context, error) on a runtime thread.
// The two halves of deliver_to_python, for a driver that queues several
// envelopes (all the lines of one read, say) before one flush.
void queue_for_python(py::SharedRef callback, std::string message_json, std::string source, DeliveryErrorSink on_error,
                      std::string context);
runtime::task<void> flush_to_python();

runtime::task<void> deliver_to_python(py::SharedRef callback, std::string message_json, std::string source,
                                      DeliveryErrorSink on_error, std::string context);

// The same hand-over through the queue, for a driver that answers its peer
// with the outcome: nullopt once the callback's coroutine is handed to the
// loop, else the host error's text.
runtime::task<std::optional<std::string>> deliver_and_report(py::SharedRef callback, std::string message_json,
                                                             std::string source);

}  // namespace kestrel
