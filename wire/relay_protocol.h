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
//   10 local port (network order)        12 kind: 6 data, 17 UDP, 253 RelayGrant,
//   12 protocol: 6 TCP, 17 UDP,             254 RelayConnected, 255 RelayClosed;
//      0x80 RelayGrant                      any other ends the relay
//   13 payload                           13 payload (n - 9 bytes)
//
// Two ports on the phone. The phone program listens on 127.0.0.1:4779 (ADB service "tcp:4779"),
// the relay as it always was, and on 127.0.0.1:4780 ("tcp:4780"), the same relay with flow
// control per connection. On 4779 the only flow control is the stream's own: a phone that holds
// too much for a server that does not read stops reading the stream, and so holds back every
// connection. On 4780 each TCP connection has a window in each direction, so that a reader that
// stops stalls only its own connection:
//
//   - Both windows start at kRelayInitialWindow payload bytes when the connection is opened (the
//     TCP open message; its own payload, normally none, counts against the window).
//   - Program -> phone RelayGrant: a header with protocol 0x80 and length 4, the connection's
//     key, then LE32 `bytes`: the phone may send that many more kind-6 payload bytes for the key.
//   - Phone -> program kind 253 RelayGrant, n = 13, payload LE32 `bytes`: the program may send
//     that many more TCP payload bytes for the key.
//   - The window a side may use is the initial window plus every grant it received, less what
//     it sent. Neither side sends kind-6 (or TCP data) payload past it; a program that does is
//     broken, and the phone ends the stream. The phone reads a server only while its window is
//     open, and grants as the server takes the bytes (each time half a window has been written
//     to the server). Grants count only for the connection that is open when they arrive: one
//     for a key with no connection is ignored. UDP is not flow-controlled.
//   - Everything else is as on 4779, and the program tries 4780 first (a phone program without
//     it answers CLSE), then 4779.
//
// Closing. The program's RelayClose says the host has closed its side (FIN) or reset the
// connection. The first one for a key half-closes: the phone writes out what it holds for the
// server, shuts down its own writing side, and goes on relaying what the server sends until the
// server closes, then answers RelayClosed. A second RelayClose for the same key aborts: the
// phone resets the server's connection and answers RelayClosed at once. A RelayClose for a key
// the phone does not know is ignored.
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
inline constexpr std::uint8_t kRelayProtocolGrant = 0x80;  // flow-controlled port only

inline constexpr std::uint32_t kRelayHeaderSize = 13;
// The length field of a RelayClose.
inline constexpr std::uint32_t kRelayCloseLength = 0xFFFFFFFFu;
// What a phone message's n counts beyond its payload: the rest of the header.
inline constexpr std::uint32_t kPhoneHeaderRest = 9;
// The payload of a RelayGrant in either direction: LE32 bytes.
inline constexpr std::uint32_t kRelayGrantLength = 4;
// The largest payload of a program-to-phone message: what one IPv4 packet can carry.
inline constexpr std::uint32_t kMaxProgramPayload = 65535;

// The phone's two ports: the relay, and the relay with flow control per connection.
inline constexpr std::uint16_t kRelayPort = 4779;
inline constexpr std::uint16_t kRelayFlowPort = 4780;
// Payload bytes each side of a TCP connection may send on the flow-controlled port before the
// first grant.
inline constexpr std::uint32_t kRelayInitialWindow = 262144;

// Kinds of phone-to-program messages.
enum RelayKind : std::uint8_t {
  RelayTcpData = 6,
  RelayUdpDatagram = 17,
  RelayGrant = 253,  // flow-controlled port only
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
// A whole program-to-phone RelayGrant: 17 bytes.
inline constexpr std::size_t kProgramGrantSize = kRelayHeaderSize + kRelayGrantLength;
void BuildProgramGrant(const RelayKey& key, std::uint32_t bytes,
                       std::uint8_t out[kProgramGrantSize]);

// One program-to-phone message, viewed in place.
struct ProgramMessage {
  RelayKey key;
  std::uint8_t protocol = 0;
  bool close = false;                     // a RelayClose: the length field was 0xFFFFFFFF
  std::uint32_t grant = 0;                // the bytes of a RelayGrant
  const std::uint8_t* payload = nullptr;  // TCP and UDP only
  std::uint32_t payload_length = 0;
  std::size_t size = 0;  // bytes of the whole message
};

enum class ProgramParse {
  kNeedMore,  // fewer than 13 bytes, or fewer than the header announces
  kMessage,   // one whole message lies at the front
  kInvalid,   // no such message: an unknown protocol, a RelayClose of another protocol than
              // TCP, a grant whose length is not 4, a payload beyond kMaxProgramPayload
};

// The size of the whole message whose 13-byte header is at `header`; 0 when no such message
// exists. Lets a reader that only watches the stream (the phone lab) step over messages.
std::size_t ProgramMessageSize(const std::uint8_t* header);

// Looks at the front of `bytes` (`available` of them). Never reads past them.
ProgramParse ParseProgramMessage(const std::uint8_t* bytes, std::size_t available,
                                 ProgramMessage* out);

// --- Phone to program -------------------------------------------------------------------

// One phone-to-program message, viewed in place.
struct PhoneMessage {
  std::uint32_t n = 0;
  RelayKey key;                      // address converted back to network order
  std::uint32_t remote_address = 0;  // the same address as a host-order number
  std::uint8_t kind = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payload_length = 0;             // n - 9
  std::uint32_t grant = 0;                      // the bytes of a RelayGrant (kind 253)
  std::uint32_t size() const { return n + 4; }  // bytes of the whole message
};

enum class PhoneParse {
  kNeedMore,  // fewer than 13 bytes, or fewer than the n + 4 that the header announces
  kMessage,   // one whole message lies at the front
  kInvalid,   // n below 9, a RelayGrant whose n is not 13, or a message longer than
              // `max_size`: the stream cannot go on
};

// The size of the whole phone message whose 13-byte header is at `header` (n + 4); 0 when n is
// below 9.
std::size_t PhoneMessageSize(const std::uint8_t* header);

// Looks at the front of `bytes` (`available` of them). Never reads past them.
PhoneParse ParsePhoneMessage(const std::uint8_t* bytes, std::size_t available, std::size_t max_size,
                             PhoneMessage* out);

// Writes the 13-byte phone-to-program header at `out`; returns out + 13, where the payload goes.
std::uint8_t* PutPhoneHeader(std::uint8_t* out, const RelayKey& key, std::uint8_t kind,
                             std::uint32_t payload_length);
// A whole phone-to-program RelayGrant: 17 bytes.
void BuildPhoneGrant(const RelayKey& key, std::uint32_t bytes,
                     std::uint8_t out[kRelayHeaderSize + kRelayGrantLength]);

// Builds a phone-to-program message, as the phone application sends one.
std::vector<std::uint8_t> EncodePhoneMessage(const RelayKey& key, std::uint8_t kind,
                                             const std::uint8_t* payload,
                                             std::uint32_t payload_length);

}  // namespace kavlen
