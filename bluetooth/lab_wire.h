// The phone lab's Bluetooth wire: how the program's Linux layer talks to the lab's simulator
// of a Bluetooth stack (tools/phone-lab), which plays the radio, the phones in range and their
// services. Text lines over a Unix-domain stream socket, one request per connection:
//
//   status                    -> "status <present> <ready> <server>" (each 0 or 1)
//   inquiry                   -> "device <address> <name>" per device in range, then "end"
//   services <address>        -> "service <channel> <name>" per RFCOMM service, then "end"
//   connect <address> <ch>    -> "connected" with the stream socket passed beside it
//   serial <address> <ch>     -> "port <number> <tty path>"; the connection then stays open
//                                and ends (a "closed" line, or the end of the stream) when the
//                                phone's side of the serial connection ends
//   any request               -> "error <code>" when it fails
//
// Addresses are written "00:1A:7D:DA:71:01"; a name is the rest of its line and may be empty
// or hold blanks. Lines end with "\n" and are at most kLabLineMax bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlen {

inline constexpr std::size_t kLabLineMax = 512;

struct LabLine {
  enum class Kind { kStatus, kDevice, kService, kEnd, kConnected, kPort, kClosed, kError };
  Kind kind = Kind::kEnd;
  std::array<std::uint8_t, 6> address{};  // kDevice
  std::string text;                       // a name (kDevice, kService) or a tty path (kPort)
  std::uint32_t number = 0;               // channel, port number or error code
  bool flags[3] = {false, false, false};  // kStatus: present, ready, server
};

// One line without its "\n". Nothing for a line that is not of the wire.
std::optional<LabLine> ParseLabLine(std::string_view line);

std::string FormatBdAddress(const std::array<std::uint8_t, 6>& address);
bool ParseBdAddress(std::string_view text, std::array<std::uint8_t, 6>* address);

}  // namespace kavlen
