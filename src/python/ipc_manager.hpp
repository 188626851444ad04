// KestrelIPCManager: the registry of named drivers, the stored message
// callback, and the host class around them.
#pragma once

#include "drivers/driver.hpp"
#include "drivers/inbound.hpp"
#include "python/ref.hpp"
#include "seeded_hash.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrel {

class Manager {
 public:
  // Seeded at random per manager, so registry order is arbitrary.
  using Registry = SeededMap<std::unique_ptr<Driver>>;

  Manager();

  // The new counted reference a driver takes when it is created; null when no
  // callback is stored. GIL held.
  py::SharedRef callback_snapshot();
  void set_callback(py::SharedRef callback);

  // Inserts under name, discarding (without stop) a driver already there.
  void insert(const std::string& name, std::unique_ptr<Driver> driver);

  // The registry behind its lock; hold the lock only for synchronous work.
  std::mutex& registry_mutex() { return registry_mutex_; }
  Registry& registry() { return registry_; }

 private:
  std::mutex callback_mutex_;
  py::SharedRef on_message_;  // guarded by callback_mutex_
  std::mutex registry_mutex_;
  Registry registry_;  // guarded by registry_mutex_
};

// The manager behind a KestrelIPCManager instance (self must be one).
Manager& manager_of(PyObject* self);

// The shared body of the registration methods: snapshot the callback, build
// the driver with it as its inbound sink, insert it under name. Returns None.
// GIL held.
PyObject* register_driver(PyObject* self, const std::string& name,
                          const std::function<std::unique_ptr<Driver>(InboundHandle)>& make);

// Creates the class once per process; returns a new reference.
PyObject* manager_type();

}  // namespace kestrel
