// What an accept loop does after a failed accept: the pauses of running out
// of descriptors or memory, and how often their error line is written.
#include "drivers/net/accept_backoff.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrel::driver_cores {
namespace {

using boost::system::error_code;
using boost::system::system_category;
using std::chrono::milliseconds;

TEST(AcceptBackoff, ExhaustionPausesDoublingToOneSecondUntilAnAccept) {
  // Each error number gets a fresh object, so its pauses start again from 10 ms.
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    net::AcceptBackoff backoff(log::targets::websocket_direct, "pauses");
    error_code ec(e, system_category());
    std::vector<milliseconds> got;
    for (int i = 0; i < 9; ++i) got.push_back(backoff.failed(ec, "x"));
    // Six doublings take 10 ms to 640 ms; the next would be 1280 ms and is cut to 1000 ms, where
    // it stays.
    EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80),
                                              milliseconds(160), milliseconds(320), milliseconds(640),
                                              milliseconds(1000), milliseconds(1000)}))
        << e;
    // One successful accept resets the sequence, so the next failure pauses 10 ms rather than 1000
    // ms.
    backoff.accepted();
    EXPECT_EQ(backoff.failed(ec, "x"), milliseconds(10));
  }
  // Any other failure goes on at once, logged each time.
  net::AcceptBackoff other(log::targets::websocket_direct, "aborted");
  error_code aborted(ECONNABORTED, system_category());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.failed(aborted, "Software caused connection abort"), milliseconds(0));
  EXPECT_EQ(problems("aborted").size(), 3u);
}

TEST(AcceptBackoff, OneLineASecondWithTheFailuresItStandsFor) {
  net::AcceptBackoff backoff(log::targets::local_socket_unix, "flood");
  error_code ec(EMFILE, system_category());
  // Long enough to pass the one-second mark once but not twice: one line comes at the first
  // failure and one about a second later, which is why exactly two are expected below.
  auto until = std::chrono::steady_clock::now() + 1200ms;
  int failures = 0;
  while (std::chrono::steady_clock::now() < until) {
    // The returned pause is ignored on purpose of the loop's own 1 ms sleep, so failures arrive
    // far faster than lines may be written.
    backoff.failed(ec, "Too many open files");
    ++failures;
    std::this_thread::sleep_for(1ms);
  }
  auto lines = problems("flood");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "flood: Error accepting connection: Too many open files");
  // The number of failures folded into this line depends on timing, so only the text around it is
  // compared.
  std::string second = lines[1];
  EXPECT_TRUE(second.starts_with("flood: Error accepting connection: Too many open files (")) << second;
  EXPECT_TRUE(second.ends_with(" more since the last line)")) << second;
  // Shows that the two lines really stood for a flood and not for a handful of failures.
  EXPECT_GT(failures, 100);
}

}  // namespace
}  // namespace kestrel::driver_cores
