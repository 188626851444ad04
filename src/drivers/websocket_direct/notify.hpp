// Handing engine-transport status events to the engine's message callback.
#pragma once

#include "python/ref.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace kestrel::websocket_direct {

// Serialises event and hands it to the bridge with source; with no callback
// it is dropped silently, a bridge failure is logged under driver_name.
void notify_python(py::SharedRef callback, std::string source, const boost::json::value& event,
                   const std::string& driver_name);

}  // namespace kestrel::websocket_direct
