/*
 * Turns an event into JSON text and schedules the Python callback with it; nothing is awaited, so
 * the caller gets no result and a scheduling error shows only in the log.
 */
#include "drivers/websocket_direct/notify.hpp"

#include "async_bridge.hpp"
#include "log.hpp"

#include <boost/json/serialize.hpp>

namespace kestrel::websocket_direct {

void notify_python(py::SharedRef callback, std::string source, const boost::json::value& event,
                   const std::string& driver_name) {
  if (!callback) return;
  if (auto err = schedule_python_async_callback(callback, boost::json::serialize(event), std::move(source)))
    LOG_ERROR(log::targets::websocket_direct, "{}: Error scheduling engine transport callback: {}", driver_name, *err);
}

}  // namespace kestrel::websocket_direct
