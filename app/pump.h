// The outbound pump: reads each packet the host sends through the adapter straight into a
// LinkFrame and hands it to the link, counting packets and bytes. Runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "process/links.h"

namespace kavlen {

// The Android relay's answer for one packet: nothing to count, or a count with length L.
using RelayOutbound = std::function<std::optional<std::uint32_t>(std::uint8_t*, std::uint32_t)>;

struct PumpLinks {
  RelayOutbound relay;                  // ConnectionType 3
  FrameLink* channel_client = nullptr;  // the BlackBerry channel when no serial port is set
  // Called when no packet is waiting, before the pump waits for the next one: the relay sends
  // what it held back during a burst.
  std::function<void()> idle;
};

// Runs until StopEvent is signalled (also while a packet waits for the link to come back), an
// adapter read fails, or a link write fails. Uses AdapterDevice and ReadOverlapped.
void OutboundPump(const PumpLinks& links);

}  // namespace kavlen
