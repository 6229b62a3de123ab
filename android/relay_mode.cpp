/*
 * Keeps one process-wide switch, off at start, in an atomic that needs no lock.
 */
#include "android/relay_mode.h"

#include <atomic>

namespace kavlen {
namespace {

std::atomic<bool> throughput_mode{false};

}  // namespace

void SetThroughputMode(bool on) {
  throughput_mode.store(on, std::memory_order_relaxed);
}

bool ThroughputMode() {
  return throughput_mode.load(std::memory_order_relaxed);
}

}  // namespace kavlen
