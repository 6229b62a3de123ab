// Running processes from the process status API, and ending one with TASKKILL, as the
// program's "stop the adb server" step does on Windows.
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "android/adb/android_platform.h"

namespace kavlen::platform {
namespace {

// How long the TASKKILL run may take before the process is taken as not ended.
constexpr DWORD kTaskKillWaitMs = 10000;

}  // namespace

bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error) {
  processes->clear();
  // The list is read into a buffer that grows until every id fits: a full buffer may have
  // cut the list short.
  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  for (;;) {
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
      *error = GetLastError();
      return false;
    }
    if (bytes < ids.size() * sizeof(DWORD)) break;
    ids.resize(ids.size() * 2);
  }
  ids.resize(bytes / sizeof(DWORD));
  for (DWORD id : ids) {
    if (id == 0) continue;
    // Processes this user may not look into (the system's, other users') are not listed.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (!process) continue;
    char name[MAX_PATH];
    DWORD length = GetModuleBaseNameA(process, nullptr, name, MAX_PATH);
    CloseHandle(process);
    if (length > 0) processes->push_back({id, std::string(name, length)});
  }
  return true;
}

bool EndProcess(std::uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFu || id == GetCurrentProcessId()) return false;
  // TASKKILL from the system folder by its full path: no other folder's program of that name
  // is run. The id is a number, so the parameters carry nothing of outside origin.
  char system[MAX_PATH];
  UINT n = GetSystemDirectoryA(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::string program = std::string(system, n) + "\\taskkill.exe";
  std::string parameters = "/F /PID " + std::to_string(id);
  SHELLEXECUTEINFOA run{};
  run.cbSize = sizeof run;
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  run.lpVerb = "open";
  run.lpFile = program.c_str();
  run.lpParameters = parameters.c_str();
  run.nShow = SW_HIDE;
  if (!ShellExecuteExA(&run) || !run.hProcess) return false;
  DWORD exit_code = 1;
  bool ended = WaitForSingleObject(run.hProcess, kTaskKillWaitMs) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(run.hProcess, &exit_code) && exit_code == 0;
  CloseHandle(run.hProcess);
  return ended;
}

}  // namespace kavlen::platform
