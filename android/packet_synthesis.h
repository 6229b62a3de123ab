// Packets for the host, built on the PC: on the Android link the program ends TCP and UDP
// itself, so every packet the host receives is made here from the builders of ip_packet.h,
// addressed to AdapterHostAddress, and put on the adapter.
#pragma once

#include <cstdint>

#include "adapter/adapter.h"

namespace kavlen {

inline constexpr std::uint32_t kTcpSegmentOverhead = 40;   // IPv4 + TCP headers
inline constexpr std::uint32_t kUdpDatagramOverhead = 28;  // IPv4 + UDP headers
// The largest payloads that still make one IPv4 packet.
inline constexpr std::uint32_t kMaxTcpPayloadToHost = 65535 - kTcpSegmentOverhead;
inline constexpr std::uint32_t kMaxUdpPayloadToHost = 65535 - kUdpDatagramOverhead;

// Builds a whole IPv4/TCP segment from `source`:`source_port` to AdapterHostAddress:
// `destination_port` (ports host order) with the payload copied in, checksums and lengths
// set. `out` holds at least 40 + payload_length bytes, and payload_length is at most
// kMaxTcpPayloadToHost. Returns the packet's length.
std::uint32_t BuildTcpSegment(std::uint8_t* out, std::uint32_t source, std::uint16_t source_port,
                              std::uint16_t destination_port, std::uint32_t sequence,
                              std::uint32_t acknowledgement, std::uint8_t flags,
                              const std::uint8_t* payload, std::uint32_t payload_length);
// The same for UDP; the ports are in wire form (bytes in network order), as the relay
// message carries them. payload_length is at most kMaxUdpPayloadToHost.
std::uint32_t BuildUdpDatagram(std::uint8_t* out, std::uint32_t source,
                               std::uint16_t source_port_wire, std::uint16_t destination_port_wire,
                               const std::uint8_t* payload, std::uint32_t payload_length);

// Delivers a finished packet to the host on WriteOverlapped and counts it as received.
// Used by the relay receive loop only: WriteOverlapped is that thread's record. False, with
// a trace, when the adapter failed or the program is stopping.
bool ToInside(const std::uint8_t* packet, std::uint32_t length);

// Builds and delivers a 40-byte TCP segment without payload on PumpOverlapped, from the
// pump's thread only. Note the order: acknowledgement before sequence. Nothing is counted
// and nothing is reported: an acknowledgement that does not arrive is answered by the
// host's own retransmission.
void SendTcpControlSegment(std::uint32_t source, std::uint16_t source_port,
                           std::uint16_t destination_port, std::uint32_t acknowledgement,
                           std::uint32_t sequence, std::uint8_t flags);

}  // namespace kavlen
