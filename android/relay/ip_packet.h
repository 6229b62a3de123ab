// IPv4, TCP and UDP headers as the Android relay reads and writes them.
//
// Reading: a packet that the host sent through the adapter is checked once
// (ParseHostPacket) and then read in place through small views; nothing is copied.
// Writing: packets for the host are built in the caller's buffer by chaining the builders,
// each of which returns the position just past what it wrote:
//
//   IPv4 header -> TCP or UDP header -> payload (copied by the caller) -> UDP length ->
//   transport checksum -> IPv4 total length -> IPv4 checksum (last: it covers the length)
//
// Only IPv4 without options, TCP without options, and UDP are ever built. Addresses are
// numbers whose most significant byte is the first octet (192.168.25.100 is 0xC0A81964).
// Every checksum is the Internet checksum (RFC 1071), computed once over data in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavlen {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

inline constexpr std::uint32_t kIpHeaderSize = 20;
inline constexpr std::uint32_t kTcpHeaderSize = 20;
inline constexpr std::uint32_t kUdpHeaderSize = 8;
inline constexpr std::uint32_t kIpMaxTotalLength = 65535;

// TCP flags, the low five bits of the flags byte.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpFlagMask = 0x1F;

// Big-endian field access on raw bytes.
inline std::uint16_t ReadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t ReadBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline void WriteBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Internet checksum in two steps, so that a pseudo-header and several pieces can be summed:
// ChecksumAdd sums big-endian 16-bit words into a 32-bit accumulator (an odd last byte is
// the high byte of a word whose low byte is zero); ChecksumFinish folds the carries and
// returns the one's complement.
std::uint32_t ChecksumAdd(std::uint32_t sum, const std::uint8_t* data, std::size_t length);
std::uint16_t ChecksumFinish(std::uint32_t sum);

// --- Builders -------------------------------------------------------------------------

// Writes a 20-byte IPv4 header: don't-fragment, TTL 64, total length and checksum 0.
std::uint8_t* BuildIpHeader(std::uint8_t* at, std::uint8_t protocol, std::uint32_t source,
                            std::uint32_t destination);
void SetIpTotalLength(std::uint8_t* ip, std::uint16_t total_length);
// Computes the header checksum over the 20 bytes and stores it; returns it.
std::uint16_t SetIpChecksum(std::uint8_t* ip);

// Writes an 8-byte UDP header. The ports are copied as they stand: each is a 16-bit value
// whose bytes in memory are already in network order (the relay's wire form).
std::uint8_t* BuildUdpHeader(std::uint8_t* at, std::uint16_t source_port_wire,
                             std::uint16_t destination_port_wire);
// Header plus payload length.
void SetUdpLength(std::uint8_t* udp, std::uint16_t length);
// A computed 0 is stored as 0xFFFF: 0 on the wire means "no checksum" for UDP.
void SetUdpChecksum(std::uint8_t* udp, std::uint16_t udp_length, std::uint32_t source,
                    std::uint32_t destination);

// Writes a 20-byte TCP header; ports and numbers are host order and are converted. The
// window is 65535 unless the connection's flow control says less (connection_table.h); the
// urgent pointer is 0.
std::uint8_t* BuildTcpHeader(std::uint8_t* at, std::uint16_t source_port,
                             std::uint16_t destination_port, std::uint32_t sequence,
                             std::uint32_t acknowledgement, std::uint8_t flags,
                             std::uint16_t window = 0xFFFF);
// `tcp_length` is header plus payload. Returns the stored checksum (0 stays 0 for TCP).
std::uint16_t SetTcpChecksum(std::uint8_t* tcp, std::uint16_t tcp_length, std::uint32_t source,
                             std::uint32_t destination);

// --- Views over a packet from the host --------------------------------------------------

// A packet as the adapter delivered it, after ParseHostPacket checked that every header it
// claims lies inside the `length` bytes. Fields are read in place.
struct HostPacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;  // the adapter's byte count, not the IPv4 length field
  std::uint8_t protocol = 0;
  std::uint32_t ip_header_length = 0;  // h
  // TCP and UDP only; 0 otherwise.
  std::uint32_t transport_header_length = 0;  // t for TCP, 8 for UDP

  // Network-order bytes of the destination address (the remote end).
  const std::uint8_t* destination_address() const { return data + 16; }
  const std::uint8_t* transport() const { return data + ip_header_length; }
  // Network-order bytes of the ports.
  const std::uint8_t* source_port() const { return transport(); }
  const std::uint8_t* destination_port() const { return transport() + 2; }
  const std::uint8_t* payload() const { return transport() + transport_header_length; }
  std::uint32_t payload_length() const {
    return length - ip_header_length - transport_header_length;
  }

  // TCP fields in host order.
  std::uint32_t sequence() const { return ReadBe32(transport() + 4); }
  std::uint32_t acknowledgement() const { return ReadBe32(transport() + 8); }
  std::uint8_t flags() const { return transport()[13] & kTcpFlagMask; }
  std::uint16_t window() const { return ReadBe16(transport() + 14); }
};

enum class HostPacketCheck {
  kTcp,        // IPv4 and TCP headers lie inside the packet
  kUdp,        // IPv4 and UDP headers lie inside the packet
  kOther,      // another protocol; only the protocol byte was read
  kMalformed,  // too short for what its headers claim, or a header below its minimum
};

// Checks the headers of a packet from the host and fills `out`. Never reads past `length`.
HostPacketCheck ParseHostPacket(const std::uint8_t* data, std::uint32_t length, HostPacket* out);

// The window-scale shift a TCP segment offers (its option of kind 3), at most 14; -1 when it
// offers none or its options are malformed. Reads only the segment's TCP header.
int TcpWindowScaleOffered(const HostPacket& packet);

}  // namespace kavlen
