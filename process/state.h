// Process-wide state shared by every part of the program. Each item has one writer per
// change and readers that poll it; every wait includes StopEvent or is a bounded poll.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/event.h"

namespace kavlen {

enum ConnectionTypeValue : std::int32_t {
  kConnectionNone = 0,  // the user quit the chooser
  kBlackBerryUsb = 1,
  kBlackBerryBluetooth = 2,
  kAndroidUsb = 3,
};

// Manual-reset, never reset once signalled. Every wait in the program includes it.
Event& StopEvent();

extern std::atomic<bool> KeepRunning;  // true at start
extern std::atomic<bool> LinkDown;     // true while no link carries packets
extern std::atomic<bool> LinkLost;     // set when an established link was lost
extern std::atomic<std::int32_t> ConnectionType;
extern std::atomic<std::int32_t> BluetoothConnected;

// Traffic counters. The receive side has several writers (the link's receive thread and
// every delivery worker), so both receive counters are updated atomically.
extern std::atomic<std::uint32_t> PacketsSent;
extern std::atomic<std::uint32_t> PacketsReceived;
extern std::atomic<float> BytesSent;
extern std::atomic<float> BytesReceived;

// Bytes to megabytes, exactly as the window and the history show them.
inline constexpr double kBytesToMegabytes = 9.5367431640625e-7;

// Counts one packet handed to the link (`bytes` includes a frame's count field where one
// was sent) and redraws controls 1002 and 1004.
void CountSent(std::uint32_t bytes);
// Counts one packet delivered to the adapter and redraws controls 1003 and 1005. Safe from
// any thread; no update is lost.
void CountReceived(std::uint32_t bytes);

// Puts every item back to its initial value, with a fresh StopEvent. For tests, with no
// other thread of the program running.
void ResetProcessState();

}  // namespace kavlen
