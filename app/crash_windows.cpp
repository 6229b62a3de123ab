// The crash handler on Windows: the unhandled-exception filter writes a minidump
// "mydump.dmp" in the current folder with dbghelp, signals StopEvent so the other threads
// wind down, waits, and lets the process end.
#include <windows.h>

#include <dbghelp.h>

#include "app/crash.h"
#include "process/state.h"

namespace kavlen {
namespace {

std::uint32_t linger = 5000;
CrashCleanup crash_cleanup = nullptr;

LONG WINAPI WriteCrashDump(EXCEPTION_POINTERS* exception) {
  // Made anew; a link lying under the report's name is replaced, never written through.
  HANDLE file = CreateFileA(kCrashReportName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION info{};
    info.ThreadId = GetCurrentThreadId();
    info.ExceptionPointers = exception;
    info.ClientPointers = TRUE;
    MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                      exception ? &info : nullptr, nullptr, nullptr);
    CloseHandle(file);
  }
  StopEvent().Set();
  Sleep(linger);
  if (CrashCleanup cleanup = crash_cleanup) cleanup();
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashHandler(std::uint32_t linger_ms, CrashCleanup cleanup) {
  linger = linger_ms;
  crash_cleanup = cleanup;
  SetUnhandledExceptionFilter(WriteCrashDump);
}

}  // namespace kavlen
