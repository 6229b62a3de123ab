// Phone to host: the relay receive loop and what it makes of each phone message. See
// relay_protocol.h for the relay as a whole.
#pragma once

#include <cstdint>

namespace kavlen {

// The largest phone message the loop accepts, header included. A longer one cannot be held
// whole, so it ends the relay (the supervisor then opens a new relay stream).
inline constexpr std::uint32_t kRelayReceiveBufferSize = 65536;
// The receive loop holds back the OKAY of the relay stream's WRTE while the connections whose
// hosts take data hold more than the link's bound (connection_table.h), and the device sends
// nothing more meanwhile; it looks again every slice.
inline constexpr std::uint32_t kQueueWaitSliceMs = 50;
// Direct delivery needs the host's last window at least this large (or no smaller than the
// handshake's window).
inline constexpr std::uint16_t kDirectWindowThreshold = 5000;

// Reads the relay stream until it ends: CLSE from the device, a dropped flag (KeepRunning,
// AndroidDeviceOpen, AdbConnected), or a message that ends the relay. Acknowledges every WRTE
// and reassembles messages by their n across WRTEs, several to a WRTE. Runs on the link
// supervisor thread, the only reader of the device while it runs. The stream is not closed
// from this side. When it ends because the program stops, it waits for the delivery workers,
// so that their RelayClose messages go out before the supervisor closes the device.
void RelayReceiveLoop();

// Turns one whole phone message (`length` bytes: exactly its n + 4) into packets for the
// host. False ends the relay: an unknown kind, a malformed message, or a failed delivery to
// the adapter. Never reads past `length`.
bool HandleRelayMessage(const std::uint8_t* message, std::uint32_t length);

}  // namespace kavlen
