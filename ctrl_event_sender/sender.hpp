// What the console program decides before touching any console: the target
// process, or the error line to report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ces {

struct Target {
  bool ok = false;
  std::uint32_t pid = 0;
  std::string error_line;  // full line with its line feed, when !ok
};

// Reads the program name and the first argument from the command line.
// module_file_name is called only when the command line is empty.
Target target_from_command_line(std::u16string_view command_line,
                                const std::function<std::u16string()>& module_file_name);

// "Error: " and the message in double quotes, then a line feed.
std::string message_error_line(std::string_view message);

// The line for a failed attach to the console of pid.
std::string attach_error_line(std::uint32_t pid);

}  // namespace ces
