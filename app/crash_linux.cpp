#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/crash.h"
#include "process/state.h"

namespace kavlen {
namespace {

Event* stop_event = nullptr;
std::uint32_t linger = 5000;
CrashCleanup crash_cleanup = nullptr;
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void WriteText(int fd, const char* text) {
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
}

void WriteNumber(int fd, long value) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long v = negative ? -static_cast<unsigned long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 22);
  if (negative) digits[n++] = '-';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  WriteText(fd, out);
}

// Opens the report anew in the current folder. The folder may be one that others can write
// (/tmp): what lies there under the report's name is overwritten only when it is this user's
// own plain file with no other name, never through a link, so a prepared name cannot turn the
// report into a write to another file. The report holds addresses: it is the user's alone.
int OpenCrashReport() {
  int fd = open(kCrashReportName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  struct stat before {};
  if (lstat(kCrashReportName, &before) != 0 || !S_ISREG(before.st_mode)) return -1;
  fd = open(kCrashReportName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_ino != before.st_ino || st.st_dev != before.st_dev ||
      !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  fchmod(fd, 0600);
  return fd;
}

// Runs in the faulting thread; uses async-signal-safe calls only.
void WriteCrashDump(int signal_number, siginfo_t* info, void*) {
  int fd = OpenCrashReport();
  if (fd >= 0) {
    WriteText(fd, "Kavlen crash report\nsignal ");
    WriteNumber(fd, signal_number);
    WriteText(fd, "\naddress 0x");
    char hex[2 * sizeof(void*) + 1];
    std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
    for (int i = static_cast<int>(sizeof(void*)) * 2 - 1; i >= 0; --i, address >>= 4)
      hex[i] = "0123456789abcdef"[address & 15];
    hex[sizeof(void*) * 2] = '\0';
    WriteText(fd, hex);
    WriteText(fd, "\nthread ");
    WriteNumber(fd, static_cast<long>(gettid()));
    WriteText(fd, "\nstack:\n");
    void* frames[64];
    int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fd);
    close(fd);
  }
  if (stop_event) stop_event->Set();
  timespec pause{static_cast<time_t>(linger / 1000), static_cast<long>(linger % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
  // The terminal is given back as it was before the process ends.
  if (CrashCleanup cleanup = crash_cleanup) cleanup();
  // Let the default action end the process with the original signal.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void InstallCrashHandler(std::uint32_t linger_ms, CrashCleanup cleanup) {
  linger = linger_ms;
  crash_cleanup = cleanup;
  stop_event = &StopEvent();
  // backtrace() loads its unwinder lazily; load it now, outside any signal handler.
  void* warm[1];
  backtrace(warm, 1);
  struct sigaction action {};
  action.sa_sigaction = WriteCrashDump;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaction(s, &action, nullptr);
}

}  // namespace kavlen
