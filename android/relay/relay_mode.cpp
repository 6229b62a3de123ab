/*
 * Holds two process-wide flags that threads read and set without a lock; setting throughput mode
 * also passes the choice on to the ADB layer.
 */
#include "android/relay/relay_mode.h"

#include <atomic>

#include "android/adb/adb.h"

namespace kavlen {
namespace {

// Relaxed access keeps each flag whole but orders no other memory around it.
std::atomic<bool> throughput_mode{false};
std::atomic<bool> flow_controlled{false};

}  // namespace

void SetThroughputMode(bool on) {
  throughput_mode.store(on, std::memory_order_relaxed);
  // Fewer, larger WRTEs from the phone.
  OfferLargeAdbMessages(on);
}

bool ThroughputMode() {
  return throughput_mode.load(std::memory_order_relaxed);
}

void SetFlowControlledStream(bool on) {
  flow_controlled.store(on, std::memory_order_relaxed);
}

bool FlowControlledStream() {
  return flow_controlled.load(std::memory_order_relaxed);
}

}  // namespace kavlen
