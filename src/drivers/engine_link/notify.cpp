/*
 * Serialises transport status events for the inbound sink and writes the error lines for
 * deliveries that fail.
 */
#include "drivers/engine_link/notify.hpp"

#include "log.hpp"

#include <boost/json/serialize.hpp>

namespace kestrel::engine_link {

namespace {

void log_status_error(const std::string& driver_name, const std::string& error) {
  LOG_ERROR(log::targets::websocket_direct, "{}: Error scheduling engine transport callback: {}", driver_name, error);
}

}  // namespace

// Parameters are taken by value so that the coroutine owns them while suspended.
runtime::task<void> notify_inbound(InboundHandle inbound, std::string source, boost::json::value event,
                                   std::string driver_name) {
  // Tested before serialising, so a dropped event costs no work.
  if (!inbound || !inbound->alive()) co_return;
  auto handed =
      inbound->deliver(boost::json::serialize(event), std::move(source), &log_status_error, std::move(driver_name));
  co_await std::move(handed);
}

void log_delivery_error(const std::string& context, const std::string& error) {
  LOG_ERROR(log::targets::websocket_direct, "{}: {}", context, error);
}

}  // namespace kestrel::engine_link
