/*
 * Default publish_now for drivers: calls the lazy publish and moves its future or refusal into the
 * wider result, never yielding DoneNow.
 */
#include "drivers/driver.hpp"

namespace kestrel {

DriverFuture ready_future() { co_return; }

PublishNowResult as_now_result(PublishResult r) {
  if (auto* f = std::get_if<DriverFuture>(&r)) return std::move(*f);
  return std::get<PublishRefusal>(r);
}

PublishNowResult Driver::publish_now(std::string message_json, std::optional<std::string> topic) {
  return as_now_result(publish(std::move(message_json), std::move(topic)));
}

}  // namespace kestrel
