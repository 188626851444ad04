// Wine test helper for ctrl_event_sender (a Windows program).
//
//   sender_probe run <exe> <hex>
//     Starts <exe> with the exact command line given as hex UTF-16 code
//     units (4 hex digits each; "-" for an empty command line). The child
//     inherits this process's standard handles; the exit status is the
//     child's.
//
//   sender_probe target <exe> <pid-arg> <file>
//     Plays the target, attached to a console: installs a Ctrl+C handler,
//     runs "ctrl_event_sender <pid-arg>" ("self" stands for this process's
//     identifier) with its standard output and error sent to <file>, and
//     waits for the event. Exit status: 0 when the child exited 0 and
//     Ctrl+C arrived, 10 + the child's status when it failed, 3 when no
//     Ctrl+C arrived, 4 when this process has no console.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

HANDLE g_ctrl_c = nullptr;

BOOL WINAPI on_ctrl(DWORD type) {
  if (type == CTRL_C_EVENT) SetEvent(g_ctrl_c);
  return TRUE;
}

bool decode_hex(const wchar_t* hex, std::wstring& out) {
  if (std::wcscmp(hex, L"-") == 0) return true;
  std::size_t len = std::wcslen(hex);
  if (len % 4 != 0) return false;
  for (std::size_t i = 0; i < len; i += 4) {
    unsigned v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      wchar_t c = hex[i + j];
      v <<= 4;
      if (c >= L'0' && c <= L'9')
        v |= c - L'0';
      else if (c >= L'a' && c <= L'f')
        v |= c - L'a' + 10;
      else if (c >= L'A' && c <= L'F')
        v |= c - L'A' + 10;
      else
        return false;
    }
    out.push_back(static_cast<wchar_t>(v));
  }
  return true;
}

// Runs exe with the given command line and returns its exit status, or -1.
long long spawn(const wchar_t* exe, std::wstring command_line, HANDLE out = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = out ? out : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  command_line.push_back(L'\0');
  if (!CreateProcessW(exe, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 100;
  std::wstring mode = argv[1];
  const wchar_t* exe = argv[2];

  if (mode == L"run" && argc == 4) {
    std::wstring line;
    if (!decode_hex(argv[3], line)) return 101;
    long long status = spawn(exe, line);
    return status < 0 ? 102 : static_cast<int>(status);
  }

  if (mode == L"target" && argc == 5) {
    DWORD console_mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &console_mode)) return 4;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out =
        CreateFileW(argv[4], GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 5;
    g_ctrl_c = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_ctrl, TRUE);
    std::wstring arg = argv[3];
    if (arg == L"self") arg = std::to_wstring(GetCurrentProcessId());
    long long status = spawn(exe, L"ctrl_event_sender " + arg, out);
    CloseHandle(out);
    if (status != 0) return status < 0 ? 102 : static_cast<int>(10 + status);
    return WaitForSingleObject(g_ctrl_c, 5000) == WAIT_OBJECT_0 ? 0 : 3;
  }
  return 100;
}
