#ifdef _WIN32

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <mutex>

#include "cmd/agent/service.hpp"
#include "cmd/agent/settings_file.hpp"
#include "cmd/agent/shutdown_signal.hpp"
#include "cmd/agent/wide_text_windows.hpp"
#include "internal/base/log.hpp"

namespace agent {
namespace {

int (*serviceBody)() = nullptr;
std::atomic<bool> isService{false};

std::mutex statusMu;  // guards status and statusHandle
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};

wchar_t serviceNameW[] = L"TalvekAgent";

void setStatus(DWORD state, DWORD exitCode, DWORD waitHintMs) {
  std::lock_guard<std::mutex> lock(statusMu);
  if (statusHandle == nullptr) return;
  // Once stopped, the manager may already have let go of the handle.
  if (status.dwCurrentState == SERVICE_STOPPED) return;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwWaitHint = waitHintMs;
  status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? status.dwCheckPoint + 1 : 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The orderly end takes under two seconds; the hint leaves room.
      setStatus(SERVICE_STOP_PENDING, 0, 5000);
      requestShutdown(control == SERVICE_CONTROL_STOP ? "SERVICE_CONTROL_STOP" : "SERVICE_CONTROL_SHUTDOWN");
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Restart after 5 s, 10 s, then every 60 s; the count starts again after a
// day without failures. The service sets this itself at each start rather than
// leaving it to the installer, so a service registered any other way (sc
// create, an older installer) recovers too.
void setRestartOnFailure() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, serviceNameW, SERVICE_CHANGE_CONFIG) : nullptr;
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (service == nullptr || !ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    base::Logf("agent service restart on failure not set: Windows error %lu", GetLastError());
  } else {
    // A fatal line ends the process with status 1 after reporting nothing,
    // which the manager counts as a crash anyway; the flag covers a stop
    // with an error status too. Older systems (and Wine) lack it: no matter.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(serviceNameW, onControl, nullptr);
  if (h == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(statusMu);
    statusHandle = h;
  }
  isService = true;
  setStatus(SERVICE_START_PENDING, 0, 10000);
  prepareSettingsAndLog(true);
  base::Logf("agent service started name=%s", kServiceName);
  // Running from here on: the bootstrap may retry for as long as the server
  // is away, and the manager must not take that for a start that hangs.
  setStatus(SERVICE_RUNNING, 0, 0);
  setRestartOnFailure();
  const int code = serviceBody();
  reportServiceStopped(code);
}

}  // namespace

std::optional<int> runAsServiceIfStarted(int (*body)()) {
  serviceBody = body;
  SERVICE_TABLE_ENTRYW table[] = {{serviceNameW, serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console or by
  // another program. Any other failure is no service start either.
  return std::nullopt;
}

bool runningAsService() { return isService; }

std::string serviceDataDirectory() {
  PWSTR path = nullptr;
  std::string base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) base = utf8FromWide(path);
  CoTaskMemFree(path);
  if (base.empty()) base = "C:\\ProgramData";
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  return base + "\\Talvek";
}

void reportServiceStopped(int exitCode) {
  if (!isService) return;
  setStatus(SERVICE_STOPPED, static_cast<DWORD>(exitCode), 0);
}

}  // namespace agent

#endif
