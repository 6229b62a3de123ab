// The entry point and raw system calls on 32-bit arm (armeabi-v7a). Written in ARM state, so
// that r7 (the system call number) is free whatever state the compiler uses elsewhere.
#include <ucontext.h>

#include "phone/start/start.h"

extern "C" long kavlen_relay_raw_call(long number, long a, long b, long c, long d);

// The assembler is put back in the state the compiler writes in after the block below.
#if defined(__thumb__)
#define KAVLEN_COMPILER_STATE ".thumb\n"
#else
#define KAVLEN_COMPILER_STATE ".arm\n"
#endif

// r0 holds a function for atexit (none in a static program), which `_start` expects unchanged;
// r4 keeps it across the call. `_start` may be Thumb code, so it is reached through bx.
asm(R"(
  .text
  .syntax unified
  .arm
  .globl kavlen_relay_entry
  .type kavlen_relay_entry, %function
kavlen_relay_entry:
  mov r4, r0
  bl kavlen_relay_prepare_start
  mov r0, r4
  ldr ip, 1f
  bx ip
1:
  .word _start

  .globl kavlen_relay_raw_call
  .type kavlen_relay_raw_call, %function
kavlen_relay_raw_call:
  push {r4, r7}
  mov r7, r0
  mov r0, r1
  mov r1, r2
  mov r2, r3
  ldr r3, [sp, #8]
  svc #0
  pop {r4, r7}
  bx lr
)" KAVLEN_COMPILER_STATE);

namespace kavlen::phone::start {

long RawSystemCall(long number, long a, long b, long c, long d) {
  return kavlen_relay_raw_call(number, a, b, c, d);
}

void SetSystemCallResult(void* context, long value) {
  static_cast<ucontext_t*>(context)->uc_mcontext.arm_r0 = static_cast<unsigned long>(value);
}

// The kernel returns from handlers through its own signal page.
void* SignalRestorer() {
  return nullptr;
}

}  // namespace kavlen::phone::start
