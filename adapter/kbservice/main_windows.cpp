// KBService.exe: the host service, a Windows service of its own process. It registers with
// the service control manager, reports itself running, and answers the program's control
// codes 131 (start-up), 128 (start-up, after 131) and 129 (every exit), as well as stop and
// interrogate. Each code it takes is written as one decimal line to "KBService.log" beside
// the service's program, in the order they came, so that what the program sent can be read
// afterwards; the log is written only by the service's own account.
//
// Started from a command line rather than by the manager, it says so and ends.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kServiceName[] = "Kavlen";
constexpr char kLogName[] = "KBService.log";

SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{};
HANDLE stop_event = nullptr;
CRITICAL_SECTION log_lock;

std::string LogPath() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string folder(path, n);
  std::size_t slash = folder.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : folder.substr(0, slash)) + "\\" +
         kLogName;
}

void LogCode(DWORD code) {
  std::string path = LogPath();
  if (path.empty()) return;
  EnterCriticalSection(&log_lock);
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char line[16];
    int length = std::snprintf(line, sizeof line, "%lu\r\n", static_cast<unsigned long>(code));
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
  }
  LeaveCriticalSection(&log_lock);
}

void Report(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = wait_hint;
  status.dwCheckPoint =
      state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : status.dwCheckPoint + 1;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING, NO_ERROR, 3000);
      SetEvent(stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case 128:
    case 129:
    case 131:
      LogCode(control);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  status_handle = RegisterServiceCtrlHandlerExA(kServiceName, Handler, nullptr);
  if (!status_handle) return;
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event) {
    Report(SERVICE_STOPPED, GetLastError());
    return;
  }
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  CloseHandle(stop_event);
  Report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  InitializeCriticalSection(&log_lock);
  char name[sizeof kServiceName];
  std::memcpy(name, kServiceName, sizeof name);
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fputs(
          "KBService.exe is the Kavlen host service: the service control manager "
          "starts it.\n",
          stderr);
    }
    return static_cast<int>(error);
  }
  return 0;
}
