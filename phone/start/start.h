// Starting under Android's application filter, statically linked with glibc.
//
// Android runs every application under a seccomp filter whose calls come from its own C
// library; a call outside it traps (SIGSYS), and without a handler that ends the process. A
// static glibc program meets it before main: glibc's start registers a robust futex list
// (set_robust_list) and a restartable sequence (rseq), neither of which the filter allows. Both
// are optional to glibc, which goes on without them when the kernel answers ENOSYS.
//
// So the program's entry point is not glibc's `_start` but `kavlen_relay_entry` (one per
// architecture, arch_<arch>.cpp): it installs a SIGSYS handler with raw system calls, before the
// C library has set up anything (no thread pointer, no errno), and then jumps to `_start` with
// the process's start-up state as the kernel left it. The handler answers ENOSYS for those two
// calls, which the C library then does without. Any other refused call is a fault of the
// program: the handler says which on standard error and lets SIGSYS end the process, as Android
// would. The program itself makes only calls the filter allows (one thread, epoll_pwait, no
// poll, epoll_wait, fork or exec).
#pragma once

#include <signal.h>

extern "C" {
// Called by the entry point before the C library's start.
void kavlen_relay_prepare_start();
}

namespace kavlen::phone::start {

// What each architecture's file provides.
long RawSystemCall(long number, long a, long b, long c, long d);
// Sets the value a trapped system call returns (in the context the handler received).
void SetSystemCallResult(void* context, long value);
// The signal return trampoline for SA_RESTORER, or null where the kernel provides one.
void* SignalRestorer();

}  // namespace kavlen::phone::start
