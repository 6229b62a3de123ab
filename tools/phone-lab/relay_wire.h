// The relay conversation on the phone's port 4779, as the phone application reads and
// writes it.
//
// Program to phone, 13-byte header then payload:
//   0  u32 LE  payload length (0xFFFFFFFF: the program closes the connection, no payload)
//   4  4       remote IPv4 address, network order
//   8  u16 BE  remote port
//   10 u16 BE  local port (the PC application's)
//   12 u8      protocol: 6 TCP, 17 UDP
// Phone to program, 13-byte header then payload:
//   0  u32 LE  9 + payload length
//   4  u16 BE  local port
//   6  u32 LE  remote IPv4 address as a number (a.b.c.d = a<<24|b<<16|c<<8|d)
//   10 u16 BE  remote port
//   12 u8      kind: 6 TCP data, 17 UDP datagram, 254 connected, 255 closed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace phonelab {

inline constexpr std::size_t kRelayHeaderSize = 13;
inline constexpr std::uint32_t kRelayCloseLength = 0xFFFFFFFF;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kKindTcpData = 6;
inline constexpr std::uint8_t kKindUdp = 17;
inline constexpr std::uint8_t kKindConnected = 254;
inline constexpr std::uint8_t kKindClosed = 255;

// Longest payload the application takes in one message; a longer length is taken for a
// broken stream.
inline constexpr std::uint32_t kMaxRelayPayload = 1024 * 1024;

// One relayed connection (or UDP flow) as both sides name it.
struct RelayKey {
  std::uint32_t remote_address = 0;  // a.b.c.d as a<<24|b<<16|c<<8|d
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;

  auto operator<=>(const RelayKey&) const = default;
  // "203.0.113.5:80/777": remote address and port, then the local port.
  std::string ToString() const;
};

struct HostMessage {
  RelayKey key;
  std::uint8_t protocol = 0;
  bool close = false;  // the length field was 0xFFFFFFFF
  std::string payload;
};

// Cuts the program's byte stream into messages, whatever ADB message boundaries carried it.
class HostMessageParser {
 public:
  enum class Result { kNeedMore, kMessage, kError };
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next whole message out of what was fed. kError leaves a reason in `error`; the
  // stream cannot be followed after it.
  Result Next(HostMessage* message, std::string* error);

 private:
  std::string buffer_;
  std::size_t offset_ = 0;  // consumed bytes at the front of buffer_
};

std::string EncodePhoneMessage(std::uint8_t kind, const RelayKey& key, std::string_view payload);
// For tests and tools: the program's side of the format.
std::string EncodeHostMessage(std::uint8_t protocol, const RelayKey& key, std::string_view payload,
                              bool close = false);

// Parses one whole phone-to-program message at the front of `bytes`; none when incomplete.
struct PhoneMessage {
  RelayKey key;
  std::uint8_t kind = 0;
  std::string payload;
  std::size_t size = 0;  // bytes the message took
};
std::optional<PhoneMessage> DecodePhoneMessage(std::string_view bytes);

}  // namespace phonelab
