// What both relay fuzz targets stand on: an adapter that checks every packet the relay
// delivers to the host (lengths and RFC 1071 checksums) and keeps none, a phone that
// swallows what the program writes, and a fresh relay state for each input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "adapter/adapter.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/connection_table.h"
#include "android/relay/delivery_worker.h"
#include "process/state.h"

namespace kavlen::fuzz {

inline bool Verifies(const std::uint8_t* data, std::size_t length, std::uint32_t sum) {
  for (std::size_t i = 0; i < length; i += 2) {
    sum += static_cast<std::uint32_t>(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Every packet for the host must be a whole, correct IPv4 packet addressed to the host.
inline void CheckHostPacket(const std::uint8_t* p, std::uint32_t length) {
  if (length < 28 || p[0] != 0x45) std::abort();
  if ((static_cast<std::uint32_t>(p[2]) << 8 | p[3]) != length) std::abort();
  if (!Verifies(p, 20, 0)) std::abort();
  std::uint32_t destination =
      static_cast<std::uint32_t>(p[16]) << 24 | p[17] << 16 | p[18] << 8 | p[19];
  if (destination != AdapterHostAddress) std::abort();
  std::uint32_t l4 = length - 20;
  std::uint32_t pseudo = (p[12] << 8 | p[13]) + (p[14] << 8 | p[15]) + (p[16] << 8 | p[17]) +
                         (p[18] << 8 | p[19]) + p[9] + l4;
  if (p[9] != 6 && p[9] != 17) std::abort();
  if (p[9] == 6 && l4 < 20) std::abort();
  if (!Verifies(p + 20, l4, pseudo)) std::abort();
}

class CheckingAdapter : public Adapter {
 public:
  IoResult Start(AdapterRecord&) override { return {IoStatus::kDone, 0, 0}; }
  IoResult ReadPacket(AdapterRecord&, std::uint8_t*, std::uint32_t) override {
    return {IoStatus::kError, 0, 1};
  }
  IoResult WritePacket(AdapterRecord&, const std::uint8_t* packet, std::uint32_t length) override {
    CheckHostPacket(packet, length);
    return {IoStatus::kDone, length, 0};
  }
  IoResult ClearIrp(AdapterRecord&) override { return {IoStatus::kDone, 0, 0}; }
  std::uint32_t CompletedBytes(AdapterRecord&) override { return 0; }
};

class SilentPhone : public AndroidTransport {
 public:
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  bool Read(std::uint8_t*, std::uint32_t, std::uint32_t* count) override {
    *count = 0;
    return false;
  }
  bool Close() override { return true; }
};

// The adapter and its records live for the whole run; the store and the workers are made
// fresh for every input, so that one input's connections do not leak into the next.
class RelayRun {
 public:
  RelayRun() {
    AdapterDevice = &adapter_;
    WriteOverlapped = &write_;
    PumpOverlapped = &pump_;
  }
  void Begin() {
    KeepRunning = true;
    AndroidDevice.transport = std::make_unique<SilentPhone>();
    AndroidDeviceOpen = true;
    AdbConnected = true;
    if (!OpenRelayState()) std::abort();
  }
  // Ends the workers as the program's stop does; the stop is lifted again for the next
  // input once no thread is left to see it.
  void End() {
    KeepRunning = false;
    StopEvent().Set();
    JoinDeliveryWorkers();
    StopEvent().Reset();
    CloseRelayState();
  }

 private:
  CheckingAdapter adapter_;
  AdapterRecord write_;
  AdapterRecord pump_;
};

}  // namespace kavlen::fuzz
