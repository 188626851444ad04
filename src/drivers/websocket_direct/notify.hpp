// Handing engine-transport status events to the engine's message callback,
// and the error line of a failed hand-over.
#pragma once

#include "python/ref.hpp"
#include "runtime/runtime.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace kestrel::websocket_direct {

// Serialises event and queues it for the bridge with source; with no
// callback it is dropped silently, a bridge failure is logged under
// driver_name.
runtime::task<void> notify_python(py::SharedRef callback, std::string source, boost::json::value event,
                                  std::string driver_name);

// The delivery error sink of this module: context is the line up to the
// error's text.
void log_delivery_error(const std::string& context, const std::string& error);

}  // namespace kestrel::websocket_direct
