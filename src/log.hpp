// The library's logging facade. Records go to one process-wide sink (the
// Python log bridge); until a sink is installed nothing is produced.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrel::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Logger names: the module of the code that logs.
namespace targets {
inline constexpr std::string_view ipc_manager = "quillmar_app_kestrel.ipc_manager";
inline constexpr std::string_view async_bridge = "quillmar_app_kestrel.async_bridge";
inline constexpr std::string_view websocket_api = "quillmar_app_kestrel.drivers.websocket_api";
inline constexpr std::string_view websocket_direct = "quillmar_app_kestrel.drivers.websocket_direct";
inline constexpr std::string_view http_direct = "quillmar_app_kestrel.drivers.http_direct";
inline constexpr std::string_view local_socket = "quillmar_app_kestrel.drivers.local_socket";
inline constexpr std::string_view local_socket_unix = "quillmar_app_kestrel.drivers.local_socket.unix";
inline constexpr std::string_view runtime = async_bridge;
}  // namespace targets

using Sink = void (*)(std::string_view target, Level level, const char* file, int line, std::string message);

// Installs the sink and sets the library's own filter; false if one is
// installed already (a sink is installed once per process).
bool install(Sink sink, Level filter);

// Whether records at this level pass the library's own filter.
bool enabled(Level level);

void emit(std::string_view target, Level level, const char* file, int line, std::string message);

}  // namespace kestrel::log

#define KESTREL_LOG(target, level, ...)                                                    \
  do {                                                                                     \
    if (::kestrel::log::enabled(level))                                                    \
      ::kestrel::log::emit(target, level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) KESTREL_LOG(target, ::kestrel::log::Level::Error, __VA_ARGS__)
#define LOG_WARNING(target, ...) KESTREL_LOG(target, ::kestrel::log::Level::Warning, __VA_ARGS__)
#define LOG_INFO(target, ...) KESTREL_LOG(target, ::kestrel::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KESTREL_LOG(target, ::kestrel::log::Level::Debug, __VA_ARGS__)
