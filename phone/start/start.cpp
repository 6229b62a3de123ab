// Compiled without the stack protector and without sanitizers: it runs before the C library has
// a thread pointer.
#include "phone/start/start.h"

#include <errno.h>
#include <sys/syscall.h>

namespace kavlen::phone::start {
namespace {

// The kernel's own sigaction, as rt_sigaction takes it (the C library's differs).
struct KernelSigaction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void* restorer;
  unsigned long mask[8 / sizeof(unsigned long)];
};
constexpr unsigned long kSaSigInfo = 0x4;
constexpr unsigned long kSaRestorer = 0x04000000;
constexpr long kSigSetSize = 8;

// The calls glibc makes at start and on new threads, and goes on without.
bool Tolerated(long call) {
  return call == SYS_set_robust_list || call == SYS_rseq;
}

void Say(long call) {
  char text[80] = "kavlen-relay: system call ";
  int at = 0;
  while (text[at] != '\0') ++at;
  char digits[24];
  int n = 0;
  unsigned long value = static_cast<unsigned long>(call);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 20);
  while (n > 0) text[at++] = digits[--n];
  const char tail[] = " refused by the system-call filter\n";
  for (int i = 0; tail[i] != '\0'; ++i) text[at++] = tail[i];
  RawSystemCall(SYS_write, 2, reinterpret_cast<long>(text), at, 0);
}

void OnRefusedCall(int, siginfo_t* info, void* context) {
  const long call = info->si_syscall;
  if (Tolerated(call)) {
    SetSystemCallResult(context, -ENOSYS);
    return;
  }
  Say(call);
  // SIGSYS is held while this handler runs: once it returns, the signal sent here ends the
  // process with the default action, as the filter means.
  KernelSigaction fallback{};
  fallback.handler = nullptr;  // SIG_DFL
  RawSystemCall(SYS_rt_sigaction, SIGSYS, reinterpret_cast<long>(&fallback), 0, kSigSetSize);
  RawSystemCall(SYS_kill, RawSystemCall(SYS_getpid, 0, 0, 0, 0), SIGSYS, 0, 0);
}

}  // namespace
}  // namespace kavlen::phone::start

extern "C" void kavlen_relay_prepare_start() {
  using namespace kavlen::phone::start;
  KernelSigaction action{};
  action.handler = &OnRefusedCall;
  action.restorer = SignalRestorer();
  action.flags = kSaSigInfo | (action.restorer != nullptr ? kSaRestorer : 0);
  RawSystemCall(SYS_rt_sigaction, SIGSYS, reinterpret_cast<long>(&action), 0, kSigSetSize);
}
