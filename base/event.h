// Events that one wait can combine with each other, with the stop event and, on Linux, with
// file descriptors. They stand where the program's kernel event objects stand on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace kavlen {

// An OS object that a wait can include: a file descriptor on Linux, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// One item of a combined wait. `consume` marks an auto-reset event: the wait that it ends
// also resets it, so that exactly one waiter sees each signal.
struct Waitable {
  NativeHandle handle = kInvalidHandle;
  bool consume = false;
};

class Event {
 public:
  enum class Mode { kManualReset, kAutoReset };

  explicit Event(Mode mode, bool initially_set = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the OS object could not be created; every other call is then a no-op.
  bool valid() const { return handle_ != kInvalidHandle; }

  // Set is async-signal-safe on Linux (a crash handler wakes the program's waits with it).
  void Set();
  void Reset();
  // Zero-length wait. For an auto-reset event a true answer consumes the signal.
  bool IsSet();
  // True when the event was signalled within `timeout_ms`.
  bool Wait(std::uint32_t timeout_ms);

  Waitable waitable() const { return {handle_, mode_ == Mode::kAutoReset}; }

 private:
  NativeHandle handle_ = kInvalidHandle;
  Mode mode_;
  // Linux, manual reset: false only when the event is certainly not set, so that the checks
  // made once per packet (IsSet of the stop event, Reset of an adapter record that is never
  // signalled) cost no system call. Set raises it before and after signalling, Reset lowers it
  // before clearing, so a thread woken by the signal finds IsSet true, and a signalled object is
  // never behind a lowered flag once Set has returned.
  std::atomic<bool> maybe_set_{false};
};

// Waits until one of `items` is signalled. Returns the index of the first signalled item,
// kWaitTimeout when the time ran out, or kWaitFailed when the OS wait failed.
int WaitAny(std::initializer_list<Waitable> items, std::uint32_t timeout_ms);

void SleepMs(std::uint32_t ms);

// Milliseconds of a monotonic clock; for bounded polls, never for time of day.
std::uint64_t MonotonicMs();

}  // namespace kavlen
