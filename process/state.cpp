#include "process/state.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "process/ui.h"

namespace kavlen {
namespace {
// A thread that the teardown path left running may still read the slot while a test resets
// the process state, so the slot is atomic and old events are never freed.
std::atomic<Event*>& StopEventSlot() {
  static std::atomic<Event*> slot{new Event(Event::Mode::kManualReset)};
  return slot;
}

void ShowMegabytes(ControlId id, float bytes) {
  char text[20];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(bytes) * kBytesToMegabytes);
  SetControlText(id, text);
}
}  // namespace

Event& StopEvent() {
  return *StopEventSlot();
}

std::atomic<bool> KeepRunning{true};
std::atomic<bool> LinkDown{true};
std::atomic<bool> LinkLost{false};
std::atomic<std::int32_t> ConnectionType{kConnectionNone};
std::atomic<std::int32_t> BluetoothConnected{0};
std::atomic<std::uint32_t> PacketsSent{0};
std::atomic<std::uint32_t> PacketsReceived{0};
std::atomic<float> BytesSent{0.0f};
std::atomic<float> BytesReceived{0.0f};

namespace {
// One packet on one side: the packet and byte counters move together and their two controls
// show the new totals.
void Count(std::atomic<std::uint32_t>& packets, std::atomic<float>& bytes, std::uint32_t length,
           ControlId packets_control, ControlId bytes_control) {
  std::uint32_t packet_total = packets.fetch_add(1, std::memory_order_relaxed) + 1;
  float added = static_cast<float>(length);
  float byte_total = bytes.fetch_add(added, std::memory_order_relaxed) + added;
  SetControlNumber(packets_control, packet_total);
  ShowMegabytes(bytes_control, byte_total);
}
}  // namespace

void CountSent(std::uint32_t bytes) {
  Count(PacketsSent, BytesSent, bytes, kControlPacketsSent, kControlDataSent);
}

void CountReceived(std::uint32_t bytes) {
  Count(PacketsReceived, BytesReceived, bytes, kControlPacketsReceived, kControlDataReceived);
}

void ResetProcessState() {
  // The old event stays, signalled: a thread that a teardown left behind may still be
  // waking from it.
  // Never destroyed, not even at exit, where a detached thread may still signal one.
  static std::mutex retired_lock;
  static auto* retired = new std::vector<std::unique_ptr<Event>>();
  Event* old = StopEventSlot().exchange(new Event(Event::Mode::kManualReset));
  old->Set();
  std::lock_guard<std::mutex> hold(retired_lock);
  retired->emplace_back(old);
  KeepRunning = true;
  LinkDown = true;
  LinkLost = false;
  ConnectionType = kConnectionNone;
  BluetoothConnected = 0;
  PacketsSent = 0;
  PacketsReceived = 0;
  BytesSent = 0.0f;
  BytesReceived = 0.0f;
}

}  // namespace kavlen
