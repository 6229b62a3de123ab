// The relay's wire format: the one definition that both halves of the Android relay speak, the
// program on the PC and the phone program. It depends on nothing but the standard library, so
// that the phone program can include it without anything else of the PC's side.
//
// Every message is a 13-byte header and a payload; the two directions use different header
// layouts, and both are kept exactly:
//
//   program -> phone                     phone -> program
//   0  length (LE32, payload only;       0  n (LE32) = 9 + payload length
//      0xFFFFFFFF in a RelayClose)       4  local port (network order)
//   4  remote address (network order)    6  remote address as an LE32 number
//   8  remote port (network order)       10 remote port (network order)
//   10 local port (network order)        12 kind: 6 data, 17 UDP, 254 RelayConnected,
//   12 protocol: 6 TCP, 17 UDP              255 RelayClosed; any other ends the relay
//   13 payload                           13 payload (n - 9 bytes)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavlen {

// The protocol byte of a program-to-phone message.
inline constexpr std::uint8_t kRelayProtocolTcp = 6;
inline constexpr std::uint8_t kRelayProtocolUdp = 17;

inline constexpr std::uint32_t kRelayHeaderSize = 13;
// The length field of a RelayClose.
inline constexpr std::uint32_t kRelayCloseLength = 0xFFFFFFFFu;
// What a phone message's n counts beyond its payload: the rest of the header.
inline constexpr std::uint32_t kPhoneHeaderRest = 9;

// Kinds of phone-to-program messages.
enum RelayKind : std::uint8_t {
  RelayTcpData = 6,
  RelayUdpDatagram = 17,
  RelayConnected = 254,
  RelayClosed = 255,
};

// A relayed connection: the remote address, the remote port and the local (host) port.
// Each field is in the store's form: the wire's network-order bytes read as one
// machine-order integer. The local address is always AdapterHostAddress.
struct RelayKey {
  std::uint32_t address = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;

  // From network-order bytes (4, 2 and 2 of them).
  static RelayKey FromWire(const std::uint8_t* address, const std::uint8_t* remote_port,
                           const std::uint8_t* local_port);
  // From host-order numbers (address a.b.c.d as 0xaabbccdd).
  static RelayKey FromHostOrder(std::uint32_t address, std::uint16_t remote_port,
                                std::uint16_t local_port);

  std::uint32_t AddressHostOrder() const;
  std::uint16_t RemotePortHostOrder() const;
  std::uint16_t LocalPortHostOrder() const;
  // "203.0.113.5:80 777": how diagnostics name the connection.
  std::string Describe() const;

  bool operator==(const RelayKey&) const = default;
};

struct RelayKeyHash {
  std::size_t operator()(const RelayKey& key) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.address) << 32 |
                                      static_cast<std::uint64_t>(key.remote_port) << 16 |
                                      key.local_port);
  }
};

// --- Program to phone -------------------------------------------------------------------

// Writes the 13-byte program-to-phone header at `out`; returns out + 13.
std::uint8_t* PutRelayHeader(std::uint8_t* out, std::uint32_t length, const RelayKey& key,
                             std::uint8_t protocol);
// A whole RelayClose: 13 bytes, nothing after them.
void BuildRelayClose(const RelayKey& key, std::uint8_t out[kRelayHeaderSize]);

// --- Phone to program -------------------------------------------------------------------

// One phone-to-program message, viewed in place.
struct PhoneMessage {
  std::uint32_t n = 0;
  RelayKey key;                      // address converted back to network order
  std::uint32_t remote_address = 0;  // the same address as a host-order number
  std::uint8_t kind = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payload_length = 0;             // n - 9
  std::uint32_t size() const { return n + 4; }  // bytes of the whole message
};

enum class PhoneParse {
  kNeedMore,  // fewer than 13 bytes, or fewer than the n + 4 that the header announces
  kMessage,   // one whole message lies at the front
  kInvalid,   // n below 9, or a message longer than `max_size`: the stream cannot go on
};

// Looks at the front of `bytes` (`available` of them). Never reads past them.
PhoneParse ParsePhoneMessage(const std::uint8_t* bytes, std::size_t available, std::size_t max_size,
                             PhoneMessage* out);

// Builds a phone-to-program message, as the phone application sends one.
std::vector<std::uint8_t> EncodePhoneMessage(const RelayKey& key, std::uint8_t kind,
                                             const std::uint8_t* payload,
                                             std::uint32_t payload_length);

}  // namespace kavlen
