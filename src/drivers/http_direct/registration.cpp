// The engine as the HTTP server's delivery target, and the registration
// method add_http_direct.
#include "async_bridge.hpp"
#include "drivers/http_direct/server.hpp"
#include "drivers/registrations.hpp"
#include "ipc_manager.hpp"
#include "python/args.hpp"

#include <boost/asio/post.hpp>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrel::http_direct {

namespace {

// Hands envelopes to the engine's message callback through the bridge.
// Requests on many connections arrive at once; one drainer at a time takes
// the interpreter lock and schedules every envelope waiting by then, so the
// worker threads do not queue up on the lock one envelope each.
class PythonCallback final : public Sink {
 public:
  PythonCallback(std::string name, py::SharedRef callback)
      : shared_(std::make_shared<Shared>(std::move(name), std::move(callback))) {}

  runtime::task<std::optional<std::string>> deliver(std::string json) const override {
    if (!shared_->callback || !*shared_->callback) co_return std::string("no message callback is set");
    auto [reply, answer] = runtime::make_oneshot<std::optional<std::string>>();
    bool start_drainer = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->waiting.push_back({std::move(json), std::move(reply)});
      start_drainer = !std::exchange(shared_->draining, true);
    }
    if (start_drainer) {
      auto drainer = [shared = shared_] { drain(*shared); };
      boost::asio::post(runtime::executor(), std::move(drainer));
    }
    auto got = co_await answer.wait();
    // The drainer answers every envelope it takes; a closed slot means it
    // was torn down mid-way.
    if (!got) co_return std::string("the delivery was dropped");
    co_return std::move(*got);
  }

 private:
  struct Pending {
    std::string json;
    runtime::OneshotSender<std::optional<std::string>> reply;
  };
  struct Shared {
    Shared(std::string n, py::SharedRef cb) : name(std::move(n)), callback(std::move(cb)) {}
    const std::string name;
    const py::SharedRef callback;
    std::mutex mutex;
    std::vector<Pending> waiting;  // guarded by mutex
    bool draining = false;         // guarded by mutex
  };

  static void drain(Shared& s) {
    std::vector<Pending> batch;
    for (;;) {
      batch.clear();
      {
        std::lock_guard lock(s.mutex);
        if (s.waiting.empty()) {
          s.draining = false;
          return;
        }
        batch.swap(s.waiting);
      }
      // One lock for the batch (the bridge's own entry nests inside it); the
      // waiting requests are woken only after it is released.
      std::vector<std::optional<std::string>> results;
      results.reserve(batch.size());
      {
        py::PythonEntry entry;
        for (auto& p : batch) results.push_back(schedule_python_async_callback(s.callback, std::move(p.json), s.name));
      }
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].reply.send(std::move(results[i]));
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

}  // namespace kestrel::http_direct

namespace kestrel {

namespace {

PyObject* add_http_direct(PyObject* self, PyObject* args, PyObject* kwargs) {
  py::HostCall host_call;
  std::array<PyObject*, 4> a{};
  if (!py::bind_args("add_http_direct", args, kwargs,
                     std::array<const char*, 4>{"name", "host", "port", "allowed_origins"}, a))
    return nullptr;
  auto name = py::arg_str(a[0], "name");
  if (!name) return nullptr;
  auto host = py::arg_str(a[1], "host");
  if (!host) return nullptr;
  auto port = py::arg_port(a[2], "port");
  if (!port) return nullptr;
  auto origins = py::arg_str_seq(a[3], "allowed_origins");
  if (!origins) return nullptr;
  return register_driver(self, *name, [&](py::SharedRef callback) {
    auto sink = std::make_shared<const http_direct::PythonCallback>(*name, std::move(callback));
    return std::make_unique<http_direct::HttpDirectServer>(*name, *host, *port, std::move(*origins), std::move(sink));
  });
}

}  // namespace

const Registration add_http_direct_registration = {
    "add_http_direct", add_http_direct,
    "add_http_direct($self, name, host, port, allowed_origins)\n--\n\n"
    "Register an HTTP Direct server driver.\n\n"
    "Inbound only: it accepts POSTed envelopes and has no peers to send to.\n"
    "`allowed_origins` lists the browser origins allowed to call it."};

}  // namespace kestrel
