#include "drivers/websocket_direct/notify.hpp"

#include "async_bridge.hpp"
#include "log.hpp"

#include <boost/json/serialize.hpp>

namespace kestrel::websocket_direct {

void log_delivery_error(const std::string& context, const std::string& error) {
  LOG_ERROR(log::targets::websocket_direct, "{}: {}", context, error);
}

runtime::task<void> notify_python(py::SharedRef callback, std::string source, boost::json::value event,
                                  std::string driver_name) {
  if (!callback) co_return;
  std::string text = boost::json::serialize(event);
  std::string context = driver_name + ": Error scheduling engine transport callback";
  co_await deliver_to_python(std::move(callback), std::move(text), std::move(source), log_delivery_error,
                             std::move(context));
}

}  // namespace kestrel::websocket_direct
