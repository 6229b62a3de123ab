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
                              const std::uint8_t* payload, std::uint32_t payload_length,
                              std::uint16_t window = 0xFFFF);
// The SYN+ACK of throughput mode: the same segment with TCP options. Always the maximum
// segment size `mss` (kind 2, length 4), so that the host sends full-size segments instead of
// the 536 bytes it assumes without one; and with `window_scale` (the host's SYN offered one),
// a window scale of kOwnWindowShift (a NOP, then kind 3, length 3). The host may then
// advertise windows past 64 KiB, and our fixed 65535 counts as 256 KiB to it: we acknowledge
// the host's data at once whatever the phone does with it (the ADB transport holds the pump
// back when the phone is slow), so a larger window only lets the host keep more in flight
// between our acknowledgements. No more than that: while the pump is held back the host's
// segments wait in the adapter's queue (500 packets on Linux), and at 1 MiB a full window
// overflowed it. The segments behind a lost one are dropped here too, so the host resent a
// whole window one segment per round trip (an upload fell from 1300 to 11 Mbit/s for
// seconds). The TCP header is 24 or 28 bytes.
inline constexpr std::uint32_t kTcpMssOptionSize = 4;
inline constexpr std::uint32_t kTcpWindowScaleOptionSize = 4;  // with its NOP
inline constexpr std::uint8_t kOwnWindowShift = 2;
static_assert((65535u << kOwnWindowShift) <= 500u * 1460u,
              "a full window must fit the adapter's queue of 500 full-size segments");
std::uint32_t BuildTcpSegmentWithOptions(std::uint8_t* out, std::uint32_t source,
                                         std::uint16_t source_port, std::uint16_t destination_port,
                                         std::uint32_t sequence, std::uint32_t acknowledgement,
                                         std::uint8_t flags, std::uint16_t mss, bool window_scale,
                                         const std::uint8_t* payload, std::uint32_t payload_length);
// The segment size the adapter carries: its MTU (1500 when it does not say, and never more
// than a read of the adapter takes) less the IPv4 and TCP headers.
std::uint16_t AdapterMss();

// The same for UDP; the ports are in wire form (bytes in network order), as the relay
// message carries them. payload_length is at most kMaxUdpPayloadToHost.
std::uint32_t BuildUdpDatagram(std::uint8_t* out, std::uint32_t source,
                               std::uint16_t source_port_wire, std::uint16_t destination_port_wire,
                               const std::uint8_t* payload, std::uint32_t payload_length);

// Delivers a finished packet to the host on WriteOverlapped and counts it as received.
// Used by the relay receive loop only: WriteOverlapped is that thread's record. False, with
// a trace, when the adapter failed or the program is stopping.
bool ToInside(const std::uint8_t* packet, std::uint32_t length);

// Delivers a finished packet to the host on PumpOverlapped and counts it as received, from
// the pump's thread only (throughput mode sends the phone's data when the host's
// acknowledgement makes room). False when the adapter failed or the program is stopping.
bool PumpToInside(const std::uint8_t* packet, std::uint32_t length);
// The same without the count: the pump's own acknowledgements (see SendTcpControlSegment).
bool PumpControlToInside(const std::uint8_t* packet, std::uint32_t length);

// Builds and delivers a 40-byte TCP segment without payload on PumpOverlapped, from the
// pump's thread only. Note the order: acknowledgement before sequence. Nothing is counted
// and nothing is reported: an acknowledgement that does not arrive is answered by the
// host's own retransmission.
void SendTcpControlSegment(std::uint32_t source, std::uint16_t source_port,
                           std::uint16_t destination_port, std::uint32_t acknowledgement,
                           std::uint32_t sequence, std::uint8_t flags);

}  // namespace kavlen
