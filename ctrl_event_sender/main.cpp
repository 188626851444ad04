// ctrl_event_sender: generates a Ctrl+C console control event in the
// console of the process whose identifier is the first argument.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "sender.hpp"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::u16string module_file_name() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size() || buf.size() >= 32768) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), buf.size());
}

// One line on standard error, byte for byte; a failed write is ignored.
int fail(const std::string& line) {
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main() {
  const wchar_t* raw = GetCommandLineW();
  std::u16string_view command_line;
  if (raw != nullptr) command_line = reinterpret_cast<const char16_t*>(raw);

  ces::Target target = ces::target_from_command_line(command_line, module_file_name);
  if (!target.ok) return fail(target.error_line);

  FreeConsole();
  if (!AttachConsole(static_cast<DWORD>(target.pid))) return fail(ces::attach_error_line(target.pid));
  SetConsoleCtrlHandler(nullptr, TRUE);
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  return 0;
}
