// The test binary's entry: a private, short TMPDIR for the local sockets (set
// before any runtime thread reads it), a log sink that keeps the warning and
// error lines, then the tests.
#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>

namespace kestrel::driver_cores {

namespace {

std::mutex g_log_mutex;
std::vector<std::pair<log::Level, std::string>> g_lines;  // guarded by g_log_mutex

void keep_line(std::string_view, log::Level level, const char*, int, std::string message) {
  if (level < log::Level::Warning) return;  // formatted all the same: the filter admits debug
  std::lock_guard lock(g_log_mutex);
  g_lines.emplace_back(level, std::move(message));
}

}  // namespace

std::vector<std::string> problems(const std::string& name, log::Level at_least) {
  std::string prefix = name + ": ";
  std::vector<std::string> out;
  std::lock_guard lock(g_log_mutex);
  for (const auto& [level, text] : g_lines)
    if (level >= at_least && text.starts_with(prefix)) out.push_back(text);
  return out;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrel::driver_cores

int main(int argc, char** argv) {
  char dir[] = "/tmp/dc-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  ::setenv("TMPDIR", dir, 1);
  kestrel::log::install(kestrel::driver_cores::keep_line, kestrel::log::Level::Debug);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
