// Events on Windows are the kernel's own event objects; a combined wait is
// WaitForMultipleObjects, which takes an auto-reset event's signal as it ends the wait.
#include <windows.h>

#include <chrono>
#include <vector>

#include "base/event.h"

namespace kavlen {
namespace {

HANDLE Native(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Event::Event(Mode mode, bool initially_set) : mode_(mode) {
  HANDLE h = CreateEventA(nullptr, mode == Mode::kManualReset, initially_set, nullptr);
  if (h) handle_ = reinterpret_cast<NativeHandle>(h);
}

Event::~Event() {
  if (valid()) CloseHandle(Native(handle_));
}

void Event::Set() {
  if (valid()) SetEvent(Native(handle_));
}

void Event::Reset() {
  if (valid()) ResetEvent(Native(handle_));
}

bool Event::IsSet() {
  return Wait(0);
}

bool Event::Wait(std::uint32_t timeout_ms) {
  return WaitAny({waitable()}, timeout_ms) == 0;
}

int WaitAny(std::initializer_list<Waitable> items, std::uint32_t timeout_ms) {
  if (items.size() == 0 || items.size() > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  std::vector<HANDLE> handles;
  handles.reserve(items.size());
  for (const Waitable& w : items) {
    if (w.handle == kInvalidHandle) return kWaitFailed;
    handles.push_back(Native(w.handle));
  }
  DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                        timeout_ms == kInfinite ? INFINITE : timeout_ms);
  if (result == WAIT_TIMEOUT) return kWaitTimeout;
  if (result < WAIT_OBJECT_0 + handles.size()) return static_cast<int>(result - WAIT_OBJECT_0);
  // An abandoned mutex or a failed wait: nothing this program waits on is a mutex.
  return kWaitFailed;
}

void SleepMs(std::uint32_t ms) {
  Sleep(ms);
}

std::uint64_t MonotonicMs() {
  return GetTickCount64();
}

}  // namespace kavlen
