#include "drivers/driver.hpp"

namespace kestrel {

DriverFuture ready_future() { co_return; }

}  // namespace kestrel
