#include "android/relay/ip_packet.h"

#include <bit>
#include <cstring>

namespace kavlen {
namespace {

// Sum of the pseudo-header that TCP and UDP checksums start from.
std::uint32_t PseudoHeaderSum(std::uint32_t source, std::uint32_t destination,
                              std::uint8_t protocol, std::uint16_t transport_length) {
  return (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
         protocol + transport_length;
}

}  // namespace

std::uint32_t ChecksumAdd(std::uint32_t sum, const std::uint8_t* data, std::size_t length) {
  // Eight bytes at a time in the machine's own byte order, carries added back in: a one's
  // complement sum of 16-bit words comes out the same in either order, only byte-swapped
  // (RFC 1071), so the folded sum is swapped back to the network's order. Every payload to
  // the host is summed, and word by word this was the relay's busiest loop.
  std::uint64_t wide = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    wide += word;
    wide += wide < word;  // the end-around carry
  }
  wide = (wide & 0xFFFFFFFFu) + (wide >> 32);
  wide = (wide & 0xFFFFFFFFu) + (wide >> 32);
  wide = (wide & 0xFFFF) + (wide >> 16);
  wide = (wide & 0xFFFF) + (wide >> 16);
  std::uint32_t folded = static_cast<std::uint32_t>(wide);
  if constexpr (std::endian::native == std::endian::little) {
    folded = (folded >> 8 | folded << 8) & 0xFFFF;
  }
  // Fold early so that no run of additions can overflow the accumulator.
  sum = (sum & 0xFFFF) + (sum >> 16) + folded;
  for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i]) << 8 | data[i + 1];
  if (i < length) sum += static_cast<std::uint32_t>(data[i]) << 8;
  return sum;
}

std::uint16_t ChecksumFinish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint8_t* BuildIpHeader(std::uint8_t* at, std::uint8_t protocol, std::uint32_t source,
                            std::uint32_t destination) {
  at[0] = 0x45;  // version 4, five 32-bit words
  at[1] = 0;
  WriteBe16(at + 2, 0);  // total length, set later
  WriteBe16(at + 4, 0);  // identification
  at[6] = 0x40;          // don't fragment
  at[7] = 0;
  at[8] = 64;  // time to live
  at[9] = protocol;
  WriteBe16(at + 10, 0);  // checksum, set last
  WriteBe32(at + 12, source);
  WriteBe32(at + 16, destination);
  return at + kIpHeaderSize;
}

void SetIpTotalLength(std::uint8_t* ip, std::uint16_t total_length) {
  WriteBe16(ip + 2, total_length);
}

std::uint16_t SetIpChecksum(std::uint8_t* ip) {
  WriteBe16(ip + 10, 0);
  std::uint16_t checksum = ChecksumFinish(ChecksumAdd(0, ip, kIpHeaderSize));
  WriteBe16(ip + 10, checksum);
  return checksum;
}

std::uint8_t* BuildUdpHeader(std::uint8_t* at, std::uint16_t source_port_wire,
                             std::uint16_t destination_port_wire) {
  std::memcpy(at, &source_port_wire, 2);
  std::memcpy(at + 2, &destination_port_wire, 2);
  WriteBe16(at + 4, 0);
  WriteBe16(at + 6, 0);
  return at + kUdpHeaderSize;
}

void SetUdpLength(std::uint8_t* udp, std::uint16_t length) {
  WriteBe16(udp + 4, length);
}

void SetUdpChecksum(std::uint8_t* udp, std::uint16_t udp_length, std::uint32_t source,
                    std::uint32_t destination) {
  WriteBe16(udp + 6, 0);
  std::uint32_t sum = PseudoHeaderSum(source, destination, kProtocolUdp, udp_length);
  std::uint16_t checksum = ChecksumFinish(ChecksumAdd(sum, udp, udp_length));
  WriteBe16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
}

std::uint8_t* BuildTcpHeader(std::uint8_t* at, std::uint16_t source_port,
                             std::uint16_t destination_port, std::uint32_t sequence,
                             std::uint32_t acknowledgement, std::uint8_t flags,
                             std::uint16_t window) {
  WriteBe16(at, source_port);
  WriteBe16(at + 2, destination_port);
  WriteBe32(at + 4, sequence);
  WriteBe32(at + 8, acknowledgement);
  at[12] = 0x50;  // five 32-bit words, no options
  at[13] = flags;
  WriteBe16(at + 14, window);
  WriteBe16(at + 16, 0);  // checksum, set later
  WriteBe16(at + 18, 0);  // urgent pointer
  return at + kTcpHeaderSize;
}

std::uint16_t SetTcpChecksum(std::uint8_t* tcp, std::uint16_t tcp_length, std::uint32_t source,
                             std::uint32_t destination) {
  WriteBe16(tcp + 16, 0);
  std::uint32_t sum = PseudoHeaderSum(source, destination, kProtocolTcp, tcp_length);
  std::uint16_t checksum = ChecksumFinish(ChecksumAdd(sum, tcp, tcp_length));
  WriteBe16(tcp + 16, checksum);
  return checksum;
}

HostPacketCheck ParseHostPacket(const std::uint8_t* data, std::uint32_t length, HostPacket* out) {
  *out = HostPacket{};
  out->data = data;
  out->length = length;
  if (length < kIpHeaderSize) return HostPacketCheck::kMalformed;
  // Only IPv4 is relayed. An IPv6 packet (the host's neighbour discovery, say) has no
  // protocol at byte 9, so it is counted like any other packet that is not relayed.
  if ((data[0] >> 4) != 4) return HostPacketCheck::kOther;
  out->protocol = data[9];
  if (out->protocol != kProtocolTcp && out->protocol != kProtocolUdp) {
    return HostPacketCheck::kOther;
  }
  std::uint32_t h = (data[0] & 0x0Fu) * 4;
  if (h < kIpHeaderSize || h > length) return HostPacketCheck::kMalformed;
  out->ip_header_length = h;
  if (out->protocol == kProtocolUdp) {
    if (length - h < kUdpHeaderSize) return HostPacketCheck::kMalformed;
    out->transport_header_length = kUdpHeaderSize;
    return HostPacketCheck::kUdp;
  }
  if (length - h < kTcpHeaderSize) return HostPacketCheck::kMalformed;
  std::uint32_t t = (data[h + 12] >> 4) * 4u;
  if (t < kTcpHeaderSize || t > length - h) return HostPacketCheck::kMalformed;
  out->transport_header_length = t;
  return HostPacketCheck::kTcp;
}

int TcpWindowScaleOffered(const HostPacket& packet) {
  if (packet.transport_header_length <= kTcpHeaderSize) return -1;
  const std::uint8_t* option = packet.transport() + kTcpHeaderSize;
  const std::uint8_t* end = packet.transport() + packet.transport_header_length;
  while (option < end) {
    const std::uint8_t kind = option[0];
    if (kind == 0) break;  // end of the options
    if (kind == 1) {       // padding
      ++option;
      continue;
    }
    if (end - option < 2 || option[1] < 2 || option[1] > end - option) return -1;
    if (kind == 3) {
      if (option[1] != 3) return -1;
      return option[2] > 14 ? 14 : option[2];  // larger shifts count as 14 (RFC 7323)
    }
    option += option[1];
  }
  return -1;
}

}  // namespace kavlen
