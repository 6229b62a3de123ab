// The local protocol between the Desktop Manager layer of the Linux program and the Desktop
// Manager that stands in for the vendor's server (the phone lab's simulator), over a
// Unix-domain stream socket.
//
// Every message is a 4-byte little-endian length of what follows, a 1-byte type, then the
// type's body. A connection is either a root (phone list requests) or, from its first OPEN on,
// one channel:
//
//   program -> Desktop Manager          Desktop Manager -> program
//   'L' list                            'P' phones: u32 count, count x u32 phone id
//   'O' open: u32 phone id, channel     'E' error: i32 result code (the connection ends)
//       name in UTF-16LE with its NUL   'C' password request: u32 attempts remaining
//   'A' answer: 20 bytes                'K' channel open
//   'R' no answer (the user cancelled)  'D' data: the channel's bytes
//   'W' write: bytes for the phone      'X' channel closed (the connection ends)
//
// All integers are little-endian. Nothing here trusts a length it did not check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blackberry/desktop_manager.h"

namespace kavlen::dmwire {

enum Type : std::uint8_t {
  kList = 'L',
  kOpen = 'O',
  kAnswer = 'A',
  kRefuse = 'R',
  kWrite = 'W',
  kPhones = 'P',
  kError = 'E',
  kChallenge = 'C',
  kOpened = 'K',
  kData = 'D',
  kClosed = 'X',
};

// The largest message either side accepts (type and body), and the largest data body sent.
inline constexpr std::uint32_t kMaxMessage = 1u << 20;
inline constexpr std::uint32_t kMaxData = 64u * 1024;
inline constexpr std::uint32_t kMaxPhones = 64;
inline constexpr std::size_t kMaxChannelName = 256;  // UTF-16 code units, NUL included

struct Message {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

enum class Cut { kMessage, kNeedMore, kBad };

// Cuts the first message out of `size` bytes. kMessage: `out` holds it and `used` says how
// many bytes it took. kBad: the length is 0 or beyond kMaxMessage; the stream cannot be
// followed.
Cut CutMessage(const std::uint8_t* data, std::size_t size, Message* out, std::size_t* used);

std::string Encode(std::uint8_t type, const std::uint8_t* body = nullptr, std::size_t size = 0);
std::string EncodePhones(const std::vector<std::uint32_t>& phones);
std::string EncodeError(HResult result);
std::string EncodeChallenge(std::uint32_t attempts);
std::string EncodeOpen(std::uint32_t phone, const char16_t* name);

// Body parsers; false when the body is not of its type's shape.
bool ParsePhones(const std::vector<std::uint8_t>& body, std::vector<std::uint32_t>* phones);
bool ParseError(const std::vector<std::uint8_t>& body, HResult* result);
bool ParseChallenge(const std::vector<std::uint8_t>& body, std::uint32_t* attempts);
// The name without its NUL.
bool ParseOpen(const std::vector<std::uint8_t>& body, std::uint32_t* phone, std::u16string* name);

}  // namespace kavlen::dmwire
