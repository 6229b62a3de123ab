// The device's view of ADB framing: the 24-byte message header, the payload checksum and the
// protocol constants a device announces. Written for the lab on its own, so that the lab and
// the program never share one reading of the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace phonelab {

inline constexpr std::uint32_t kCnxn = 0x4E584E43;
inline constexpr std::uint32_t kAuth = 0x48545541;
inline constexpr std::uint32_t kOpen = 0x4E45504F;
inline constexpr std::uint32_t kOkay = 0x59414B4F;
inline constexpr std::uint32_t kWrte = 0x45545257;
inline constexpr std::uint32_t kClse = 0x45534C43;
inline constexpr std::uint32_t kSync = 0x434E5953;  // obsolete; devices ignore it

inline constexpr std::size_t kHeaderSize = 24;

// Protocol versions. From kVersionSkipChecksum on, the sender leaves data_check 0 and the
// receiver does not verify it; the version in force is the lower of the two peers'.
inline constexpr std::uint32_t kVersionMin = 0x01000000;
inline constexpr std::uint32_t kVersionSkipChecksum = 0x01000001;

// Largest payload a device accepts and sends: current devices take 1 MiB, devices of the
// first protocol version 4096 bytes. What is sent is further bounded by the host's maximum.
inline constexpr std::uint32_t kCurrentMaxPayload = 1024 * 1024;
inline constexpr std::uint32_t kOldMaxPayload = 4096;

struct Header {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// Unsigned 32-bit sum of the bytes.
std::uint32_t Checksum(std::string_view payload);

// Little-endian field access.
std::uint32_t ReadLe32(const unsigned char* p);
void AppendLe32(std::string* out, std::uint32_t value);

void EncodeHeader(const Header& header, unsigned char out[kHeaderSize]);
Header DecodeHeader(const unsigned char in[kHeaderSize]);

// Header and payload as they go on the wire. The checksum is filled in only for protocol
// versions that still carry it; the magic always.
std::string EncodeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          std::string_view payload, std::uint32_t version);

// "CNXN", "OPEN" ... or the value in hex for unknown words.
std::string CommandName(std::uint32_t command);

// Printable form of a payload for the log: at most `limit` bytes, non-printing bytes as \xNN
// (and NUL as \0), with "..." when cut.
std::string Printable(std::string_view payload, std::size_t limit = 64);

}  // namespace phonelab
