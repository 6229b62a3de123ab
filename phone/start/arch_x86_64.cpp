// The entry point and raw system calls on x86_64.
#include <ucontext.h>

#include "phone/start/start.h"

extern "C" void kavlen_relay_restore();

// The kernel starts the process with the stack pointer on argc (16-byte aligned) and %rdx
// holding a function for atexit (none in a static program), which `_start` expects unchanged.
asm(R"(
  .text
  .globl kavlen_relay_entry
  .type kavlen_relay_entry, @function
kavlen_relay_entry:
  push %rdx
  sub $8, %rsp
  call kavlen_relay_prepare_start
  add $8, %rsp
  pop %rdx
  jmp _start

  .globl kavlen_relay_restore
  .type kavlen_relay_restore, @function
kavlen_relay_restore:
  mov $15, %rax
  syscall
)");

namespace kavlen::phone::start {

long RawSystemCall(long number, long a, long b, long c, long d) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

void SetSystemCallResult(void* context, long value) {
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = value;
}

// x86_64 has no trampoline of the kernel's: a handler returns through its own.
void* SignalRestorer() {
  return reinterpret_cast<void*>(&kavlen_relay_restore);
}

}  // namespace kavlen::phone::start
