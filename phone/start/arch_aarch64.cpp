// The entry point and raw system calls on arm64.
#include <ucontext.h>

#include "phone/start/start.h"

// x0 holds a function for atexit (none in a static program), which `_start` expects unchanged;
// x19 keeps it across the call.
asm(R"(
  .text
  .globl kavlen_relay_entry
  .type kavlen_relay_entry, %function
kavlen_relay_entry:
  mov x19, x0
  bl kavlen_relay_prepare_start
  mov x0, x19
  b _start
)");

namespace kavlen::phone::start {

long RawSystemCall(long number, long a, long b, long c, long d) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}

void SetSystemCallResult(void* context, long value) {
  static_cast<ucontext_t*>(context)->uc_mcontext.regs[0] = static_cast<unsigned long>(value);
}

// The kernel returns from handlers through the vDSO's trampoline.
void* SignalRestorer() {
  return nullptr;
}

}  // namespace kavlen::phone::start
