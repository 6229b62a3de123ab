/*
 * Turns ADB message fields into little-endian wire bytes and back, and makes commands and payloads
 * readable for a log. EncodeMessage fills a Header, has EncodeHeader lay it out, then appends the
 * payload. DecodeHeader reverses only the header step and leaves checking the length, checksum and
 * magic to its caller. Nothing here keeps state between calls.
 */
#include "tools/phone-lab/adb_wire.h"

#include <cstdio>

namespace phonelab {

std::uint32_t Checksum(std::string_view payload) {
  std::uint32_t sum = 0;
  // The loop variable is unsigned so that bytes from 0x80 up add 128 to 255 instead of a negative
  // number; FF 01 gives 256. The sum wraps modulo 2^32.
  for (unsigned char c : payload) sum += c;
  return sum;
}

std::uint32_t ReadLe32(const unsigned char* p) {
  // Each byte is widened before the shift, since a promoted int could not hold a top byte of 0x80
  // or more shifted by 24.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void AppendLe32(std::string* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void EncodeHeader(const Header& header, unsigned char out[kHeaderSize]) {
  const std::uint32_t fields[6] = {header.command,     header.arg0,       header.arg1,
                                   header.data_length, header.data_check, header.magic};
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < 4; ++i) out[4 * f + i] = static_cast<unsigned char>(fields[f] >> (8 * i));
  }
}

Header DecodeHeader(const unsigned char in[kHeaderSize]) {
  Header h;
  h.command = ReadLe32(in);
  h.arg0 = ReadLe32(in + 4);
  h.arg1 = ReadLe32(in + 8);
  h.data_length = ReadLe32(in + 12);
  h.data_check = ReadLe32(in + 16);
  h.magic = ReadLe32(in + 20);
  return h;
}

std::string EncodeMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          std::string_view payload, std::uint32_t version) {
  Header h;
  h.command = command;
  h.arg0 = arg0;
  h.arg1 = arg1;
  h.data_length = static_cast<std::uint32_t>(payload.size());
  h.data_check = version >= kVersionSkipChecksum ? 0 : Checksum(payload);
  // The magic is the bitwise complement of the command, so a receiver can check one against the
  // other: 0x4E584E43 gives 0xB1A7B1BC.
  h.magic = command ^ 0xFFFFFFFFu;
  std::string out(kHeaderSize, '\0');
  EncodeHeader(h, reinterpret_cast<unsigned char*>(out.data()));
  out.append(payload);
  return out;
}

std::string CommandName(std::uint32_t command) {
  switch (command) {
    case kCnxn:
      return "CNXN";
    case kAuth:
      return "AUTH";
    case kOpen:
      return "OPEN";
    case kOkay:
      return "OKAY";
    case kWrte:
      return "WRTE";
    case kClse:
      return "CLSE";
    case kSync:
      return "SYNC";
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", command);
  return text;
}

std::string Printable(std::string_view payload, std::size_t limit) {
  std::string out;
  // The limit counts payload bytes, not output characters, so a single byte may still print as
  // four.
  const std::size_t shown = payload.size() < limit ? payload.size() : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c == 0) {
      out += "\\0";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (shown < payload.size()) out += "...";
  return out;
}

}  // namespace phonelab
