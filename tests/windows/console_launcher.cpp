// A stand-in shell for the tests of agent.exe under Wine; never shipped and
// never started by the agent unless a test names it as the shell.
//
// The agent starts its shell with STARTF_USESTDHANDLES and null standard
// handles, as a pseudo console's child should be started on Windows, where
// the console then provides them. Wine's pseudo console does not: cmd.exe
// started that way has no standard output, prints nothing and ends. This
// program, started that way in its place, opens the console itself, hands it
// to the system's cmd.exe as inherited standard handles, waits for it and
// ends with its exit code.
//
// With no arguments it starts cmd.exe alone; otherwise cmd.exe gets this
// program's arguments exactly as they were written on its command line (so
// "/c ping ..." runs a program, and a copy named cmd.exe gets, and hands on,
// the arguments the agent gives cmd).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Ctrl-C and Ctrl-Break typed into the console are for the program running
// there; this one keeps waiting and then reports that program's exit code.
// A handler rather than ignoring them outright: that setting would be
// inherited by cmd.exe and everything it starts.
BOOL WINAPI keepWaiting(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

HANDLE openConsole(const wchar_t* name) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     OPEN_EXISTING, 0, nullptr);
}

// The command line after the program name, the way CreateProcess reads the
// name: up to the closing quote when it starts with one, else up to the
// first blank.
const wchar_t* argumentsOf(const wchar_t* line) {
  if (*line == L'"') {
    line++;
    while (*line != L'\0' && *line != L'"') line++;
    if (*line == L'"') line++;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') line++;
  }
  while (*line == L' ' || *line == L'\t') line++;
  return line;
}

void fail(const char* what) {
  // Goes to the console: whoever watches the shell sees why it ended.
  char text[160];
  int n = std::snprintf(text, sizeof text, "console_launcher: %s failed (error %lu)\r\n", what,
                        static_cast<unsigned long>(GetLastError()));
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) WriteFile(out, text, static_cast<DWORD>(n), &written, nullptr);
}

}  // namespace

int main() {
  HANDLE in = openConsole(L"CONIN$");
  HANDLE out = openConsole(L"CONOUT$");
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 120;
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  SetConsoleCtrlHandler(keepWaiting, TRUE);

  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    fail("GetSystemDirectoryW");
    return 121;
  }
  // Quoted, so the arguments that follow are read as cmd's and a blank in
  // the system folder's path cannot split it.
  std::wstring line = L"\"" + std::wstring(system, n) + L"\\cmd.exe\"";
  const wchar_t* args = argumentsOf(GetCommandLineW());
  if (*args != L'\0') line += L" " + std::wstring(args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    fail("CreateProcessW");
    return 122;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) code = 123;
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
