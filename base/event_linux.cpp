#include "base/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kavlen {
namespace {

// Reads the eventfd counter to zero. Returns true when it held a signal.
bool Drain(NativeHandle fd) {
  eventfd_t value = 0;
  return eventfd_read(static_cast<int>(fd), &value) == 0;
}

}  // namespace

Event::Event(Mode mode, bool initially_set) : mode_(mode), maybe_set_(initially_set) {
  int fd = eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd >= 0) handle_ = fd;
}

Event::~Event() {
  if (valid()) close(static_cast<int>(handle_));
}

void Event::Set() {
  if (!valid()) return;
  // The flag is raised before the write, so that a thread whose wait the write ends finds IsSet
  // true too, and again after it, so that a Reset between the two cannot leave a signalled
  // event behind a lowered flag. A manual-reset event stays readable until Reset; writing 1
  // again only raises the counter.
  maybe_set_.store(true, std::memory_order_release);
  eventfd_write(static_cast<int>(handle_), 1);
  maybe_set_.store(true, std::memory_order_release);
}

void Event::Reset() {
  if (!valid()) return;
  // An auto-reset event's signal is also taken by waits, which leave the flag alone.
  if (mode_ == Mode::kManualReset && !maybe_set_.exchange(false, std::memory_order_acq_rel)) return;
  Drain(handle_);
}

bool Event::IsSet() {
  if (mode_ == Mode::kManualReset && !maybe_set_.load(std::memory_order_acquire)) return false;
  return Wait(0);
}

bool Event::Wait(std::uint32_t timeout_ms) {
  return WaitAny({waitable()}, timeout_ms) == 0;
}

int WaitAny(std::initializer_list<Waitable> items, std::uint32_t timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(items.size());
  for (const Waitable& w : items) fds.push_back({static_cast<int>(w.handle), POLLIN, 0});

  const bool forever = timeout_ms == kInfinite;
  const std::uint64_t deadline = MonotonicMs() + (forever ? 0 : timeout_ms);
  for (;;) {
    int wait = -1;
    if (!forever) {
      std::uint64_t now = MonotonicMs();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    for (pollfd& p : fds) p.revents = 0;
    int ready = poll(fds.data(), fds.size(), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (ready == 0) return kWaitTimeout;
    int index = 0;
    for (const Waitable& w : items) {
      const pollfd& p = fds[static_cast<std::size_t>(index)];
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        if (p.revents & POLLNVAL) return kWaitFailed;
        // Another waiter may have taken an auto-reset signal first: then wait on.
        if (!w.consume || Drain(w.handle)) return index;
      } else if (p.revents & POLLNVAL) {
        return kWaitFailed;
      }
      ++index;
    }
  }
}

void SleepMs(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint64_t MonotonicMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace kavlen
