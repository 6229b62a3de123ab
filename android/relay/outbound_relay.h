// Host to phone: what the pump does with each packet on the Android link. See
// relay_protocol.h for the relay as a whole.
#pragma once

#include <cstdint>
#include <optional>

namespace kavlen {

// Decides, for one packet the host sent through the adapter (`length` is the adapter's byte
// count), what goes to the phone as a relay message, what the program answers the host at
// once, and which connection state changes. Returns the pump's count decision: nothing to
// count, or a count with length L (the pump then adds L + 4 bytes and one packet).
//
// Runs on the main thread only, one packet at a time. Sends with AdbWrite and ignores its
// result: a failed transfer clears the device flags, and the link supervisor notices.
// Reads only the `length` bytes given; the packet is not changed.
std::optional<std::uint32_t> RelayOutboundPacket(std::uint8_t* packet, std::uint32_t length);

// The pump has no packet waiting (called before it waits for the next). Throughput mode holds
// back, during a burst of the host's packets, the acknowledgements of the host's data and the
// messages to the phone: here they go, the acknowledgements first, the messages in one WRTE of
// at most the device's maximum payload. Until then at most kAcksHeldBack segments of a
// connection wait for their acknowledgement.
void RelayOutboundIdle();
inline constexpr std::uint32_t kAcksHeldBack = 8;
inline constexpr std::uint32_t kBurstWrteBytes = 64 * 1024;

// How many new connections pass between two purges of closed rows from the store.
inline constexpr std::uint32_t kClosedRowPurgeInterval = 256;

}  // namespace kavlen
