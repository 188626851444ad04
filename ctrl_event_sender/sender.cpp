#include "sender.hpp"

#include "cmdline.hpp"
#include "pid_parse.hpp"

namespace ces {

std::string message_error_line(std::string_view message) {
  std::string line = "Error: \"";
  for (char c : message) {
    if (c == '"' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  line += "\"\n";
  return line;
}

std::string attach_error_line(std::uint32_t pid) {
  return message_error_line("unable to attach to process " + std::to_string(pid) + " console");
}

Target target_from_command_line(std::u16string_view command_line,
                                const std::function<std::u16string()>& module_file_name) {
  Target t;
  // Only the program name and the first argument are ever looked at.
  auto items = split_command_line(command_line, 2);
  std::u16string program = items.empty() ? module_file_name() : items[0];

  // Both texts must be proper UTF-16; the argument is checked by the
  // parser, which rejects any code unit that is not an ASCII digit.
  if (!is_valid_utf16(program)) {
    t.error_line = message_error_line("program name is not valid UTF-16");
    return t;
  }
  if (items.size() < 2) {
    t.error_line = message_error_line("no pid provided");
    return t;
  }
  PidParse p = parse_pid(items[1]);
  if (!p.ok) {
    t.error_line = std::string("Error: ParseIntError { kind: ") + pid_error_kind_name(p.kind) + " }\n";
    return t;
  }
  t.ok = true;
  t.pid = p.value;
  return t;
}

}  // namespace ces
