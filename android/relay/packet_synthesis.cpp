/*
 * Builds complete IPv4 packets in a buffer the caller owns and writes them to the adapter. Each
 * builder fills the IP header, the transport header and the payload first, and only then the
 * checksums, since these cover bytes written before them. A builder returns the packet's length,
 * which the caller hands on to a delivery function together with the buffer. The pump's two
 * delivery functions share PumpOverlapped and differ only in whether the packet is counted.
 */
#include "android/relay/packet_synthesis.h"

#include <algorithm>
#include <cstring>

#include "android/relay/ip_packet.h"
#include "base/trace.h"
#include "process/state.h"

namespace kavlen {

std::uint32_t BuildTcpSegment(std::uint8_t* out, std::uint32_t source, std::uint16_t source_port,
                              std::uint16_t destination_port, std::uint32_t sequence,
                              std::uint32_t acknowledgement, std::uint8_t flags,
                              const std::uint8_t* payload, std::uint32_t payload_length,
                              std::uint16_t window) {
  std::uint8_t* tcp = BuildIpHeader(out, kProtocolTcp, source, AdapterHostAddress);
  std::uint8_t* data =
      BuildTcpHeader(tcp, source_port, destination_port, sequence, acknowledgement, flags, window);
  // The payload may be null when its length is 0, as SendTcpControlSegment passes it; memcpy must
  // not be given a null pointer even for no bytes.
  if (payload_length) std::memcpy(data, payload, payload_length);
  std::uint32_t total = kTcpSegmentOverhead + payload_length;
  // The sum covers the payload and a pseudo-header with both addresses, so it follows the copy.
  // Its length leaves out the IP header: 100 payload bytes give 120 here and 140 for the packet.
  SetTcpChecksum(tcp, static_cast<std::uint16_t>(kTcpHeaderSize + payload_length), source,
                 AdapterHostAddress);
  // The IP checksum covers the total length field, so the length must be set before it.
  SetIpTotalLength(out, static_cast<std::uint16_t>(total));
  SetIpChecksum(out);
  return total;
}

std::uint32_t BuildTcpSegmentWithOptions(std::uint8_t* out, std::uint32_t source,
                                         std::uint16_t source_port, std::uint16_t destination_port,
                                         std::uint32_t sequence, std::uint32_t acknowledgement,
                                         std::uint8_t flags, std::uint16_t mss, bool window_scale,
                                         const std::uint8_t* payload,
                                         std::uint32_t payload_length) {
  std::uint8_t* tcp = BuildIpHeader(out, kProtocolTcp, source, AdapterHostAddress);
  std::uint8_t* option =
      BuildTcpHeader(tcp, source_port, destination_port, sequence, acknowledgement, flags);
  option[0] = 2;  // maximum segment size
  option[1] = kTcpMssOptionSize;
  WriteBe16(option + 2, mss);
  option += kTcpMssOptionSize;
  if (window_scale) {
    option[0] = 1;  // NOP, so that the header stays a whole number of words
    option[1] = 3;  // window scale
    option[2] = 3;
    option[3] = kOwnWindowShift;
    option += kTcpWindowScaleOptionSize;
  }
  // `option` now points behind the last option, so the difference is the whole TCP header: 24
  // bytes, or 28 with the window scale.
  const auto header = static_cast<std::uint32_t>(option - tcp);
  // The word count sits in the upper four bits: 28 bytes are 7 words, stored as 0x70. With a wrong
  // offset the host would read options as payload. The checksum covers this byte, so it is set
  // first.
  tcp[12] = static_cast<std::uint8_t>((header / 4) << 4);  // data offset in words
  if (payload_length) std::memcpy(option, payload, payload_length);
  const std::uint32_t total = kIpHeaderSize + header + payload_length;
  SetTcpChecksum(tcp, static_cast<std::uint16_t>(header + payload_length), source,
                 AdapterHostAddress);
  SetIpTotalLength(out, static_cast<std::uint16_t>(total));
  SetIpChecksum(out);
  return total;
}

std::uint16_t AdapterMss() {
  constexpr std::uint32_t kDefaultMtu = 1500;
  Adapter* adapter = AdapterDevice;
  std::uint32_t mtu = adapter ? adapter->Mtu() : 0;
  if (mtu == 0) mtu = kDefaultMtu;
  mtu = std::min(mtu, kAdapterReadSize);
  // An MTU too small for the two headers leaves the smallest segment every host takes.
  if (mtu < kTcpSegmentOverhead + 536) return 536;
  // The subtraction cannot wrap: at least 576 is left here, which gives 536, and an MTU of 1500
  // gives 1460.
  return static_cast<std::uint16_t>(mtu - kTcpSegmentOverhead);
}

std::uint32_t BuildUdpDatagram(std::uint8_t* out, std::uint32_t source,
                               std::uint16_t source_port_wire, std::uint16_t destination_port_wire,
                               const std::uint8_t* payload, std::uint32_t payload_length) {
  std::uint8_t* udp = BuildIpHeader(out, kProtocolUdp, source, AdapterHostAddress);
  std::uint8_t* data = BuildUdpHeader(udp, source_port_wire, destination_port_wire);
  if (payload_length) std::memcpy(data, payload, payload_length);
  auto udp_length = static_cast<std::uint16_t>(kUdpHeaderSize + payload_length);
  // The UDP checksum covers this field, so it is filled in first.
  SetUdpLength(udp, udp_length);
  SetUdpChecksum(udp, udp_length, source, AdapterHostAddress);
  std::uint32_t total = kUdpDatagramOverhead + payload_length;
  SetIpTotalLength(out, static_cast<std::uint16_t>(total));
  SetIpChecksum(out);
  return total;
}

bool ToInside(const std::uint8_t* packet, std::uint32_t length) {
  return DeliverInboundPacket(packet, length).end == DeliveryEnd::kDelivered;
}

bool PumpToInside(const std::uint8_t* packet, std::uint32_t length) {
  Adapter* adapter = AdapterDevice;
  // Both globals are read once, so the pointers tested are the ones used.
  AdapterRecord* record = PumpOverlapped;
  if (!adapter || !record) return false;
  if (WriteAdapterPacket(*adapter, *record, packet, length).outcome != AdapterOutcome::kDone) {
    return false;
  }
  // Only a completed write is counted, with the packet's full length, headers included.
  CountReceived(length);
  return true;
}

bool PumpControlToInside(const std::uint8_t* packet, std::uint32_t length) {
  Adapter* adapter = AdapterDevice;
  AdapterRecord* record = PumpOverlapped;
  if (!adapter || !record) return false;
  return WriteAdapterPacket(*adapter, *record, packet, length).outcome == AdapterOutcome::kDone;
}

void SendTcpControlSegment(std::uint32_t source, std::uint16_t source_port,
                           std::uint16_t destination_port, std::uint32_t acknowledgement,
                           std::uint32_t sequence, std::uint8_t flags) {
  std::uint8_t segment[kTcpSegmentOverhead];
  // BuildTcpSegment takes the sequence number first, the reverse of this function's parameters;
  // both are 32-bit integers, so the compiler would not notice a swap.
  BuildTcpSegment(segment, source, source_port, destination_port, sequence, acknowledgement, flags,
                  nullptr, 0);
  PumpControlToInside(segment, sizeof segment);
}

}  // namespace kavlen
