// A base for test sinks of the HTTP driver, which only ever asks for the
// outcome of each envelope: every other way in aborts the test binary.
#pragma once

#include "drivers/inbound.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrel::testing {

class ReportSink : public InboundSink {
 public:
  bool alive() const override { return true; }
  void queue(std::string, std::string, DeliveryErrorLog, std::string) const override { not_used("queue"); }
  runtime::task<void> flush() const override { not_used("flush"); }
  runtime::task<void> deliver(std::string, std::string, DeliveryErrorLog, std::string) const override {
    not_used("deliver");
  }

 private:
  [[noreturn]] static void not_used(const char* what) {
    std::fprintf(stderr, "the HTTP driver called InboundSink::%s\n", what);
    std::abort();
  }
};

}  // namespace kestrel::testing
