#include "android/relay/relay_mode.h"

#include <atomic>

#include "android/adb/adb.h"

namespace kavlen {
namespace {

std::atomic<bool> throughput_mode{false};

}  // namespace

void SetThroughputMode(bool on) {
  throughput_mode.store(on, std::memory_order_relaxed);
  // Fewer, larger WRTEs from the phone.
  OfferLargeAdbMessages(on);
}

bool ThroughputMode() {
  return throughput_mode.load(std::memory_order_relaxed);
}

}  // namespace kavlen
