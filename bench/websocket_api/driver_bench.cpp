// Publishes envelopes through WebSocketApiClient with no Python host: the
// driver's own throughput. Usage: websocket-api-bench URL COUNT
// Each envelope is written as Python's json.dumps writes the benchmark's.
#include "drivers/websocket_api/client.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

using namespace kestrel;

namespace {

runtime::task<void> wait_started(StartReplyReceiver rx, std::promise<void>* done) {
  co_await rx.wait();
  done->set_value();
}

// Awaits each publish future in turn, as the manager does.
runtime::task<void> publish_all(Driver* driver, const std::vector<std::string>* envelopes, std::promise<void>* done) {
  for (const auto& e : *envelopes) {
    std::optional<std::string> topic = "bench";
    auto result = driver->publish(e, std::move(topic));
    if (auto* future = std::get_if<DriverFuture>(&result)) co_await std::move(*future);
  }
  done->set_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: websocket-api-bench URL COUNT\n";
    return 2;
  }
  std::string url = argv[1];
  int count = std::atoi(argv[2]);
  std::vector<std::string> envelopes;
  for (int i = 0; i < count; ++i)
    envelopes.push_back(fmt::format(
        R"({{"type": "telemetry", "payload": {{"seq": {}, "engine": "bench", "values": [1.5, 2.5, 3.5], "label": "sample reading"}}}})",
        i));

  websocket_api::WebSocketApiClient client("bench", nullptr,  // no inbound sink
                                           std::nullopt, url, {});
  auto [reply, rx] = runtime::make_oneshot<StartAnswer>();
  client.start(std::move(reply));
  std::promise<void> started;
  runtime::spawn(wait_started(std::move(rx), &started));
  started.get_future().wait();

  std::promise<void> published;
  auto began = std::chrono::steady_clock::now();
  runtime::spawn(publish_all(&client, &envelopes, &published));
  published.get_future().wait();
  auto queued = std::chrono::steady_clock::now() - began;
  std::cout << "queued " << std::chrono::duration<double>(queued).count() << std::endl;
  // The caller ends this process once the service has everything.
  std::this_thread::sleep_for(std::chrono::seconds(600));
}
