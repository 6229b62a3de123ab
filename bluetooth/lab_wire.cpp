/*
 * Turns lines of the lab's wire into LabLine values and converts device addresses to and from
 * text. ParseLabLine takes the first word as the line's kind, then cuts and checks the fields that
 * kind requires, refusing the whole line if one is wrong. Names and paths are taken as the uncut
 * remainder, which is how they can hold blanks.
 */
#include "bluetooth/lab_wire.h"

#include <cstdio>

namespace kavlen {

namespace {

// The first word of `text` (up to a blank) and the rest after that blank.
std::string_view Word(std::string_view* text) {
  // "error 5" gives "error" and leaves "5"; the next call gives "5" and leaves nothing. Two blanks
  // in a row give an empty word, which Number refuses.
  std::size_t blank = text->find(' ');
  std::string_view word = text->substr(0, blank);
  *text = blank == std::string_view::npos ? std::string_view() : text->substr(blank + 1);
  return word;
}

bool Number(std::string_view text, std::uint32_t max, std::uint32_t* out) {
  // Ten digits are enough for a 32-bit value and cannot overflow the 64-bit sum, so one range
  // check at the end suffices.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormatBdAddress(const std::array<std::uint8_t, 6>& address) {
  // Six pairs and five colons make 17 characters, plus the terminating null.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

bool ParseBdAddress(std::string_view text, std::array<std::uint8_t, 6>* address) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    // Byte i starts at character i * 3; "1A" gives 1 * 16 + 10 = 26. On failure, bytes already
    // converted stay in *address.
    int high = HexDigit(text[i * 3]);
    int low = HexDigit(text[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return false;
    (*address)[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::optional<LabLine> ParseLabLine(std::string_view line) {
  if (line.size() > kLabLineMax) return std::nullopt;
  for (char c : line)
    if (c == '\n' || c == '\0') return std::nullopt;
  std::string_view rest = line;
  std::string_view word = Word(&rest);
  LabLine parsed;
  if (word == "status") {
    parsed.kind = LabLine::Kind::kStatus;
    for (bool& flag : parsed.flags) {
      std::string_view value = Word(&rest);
      if (value != "0" && value != "1") return std::nullopt;
      flag = value == "1";
    }
    return rest.empty() ? std::optional<LabLine>(parsed) : std::nullopt;
  }
  if (word == "device") {
    parsed.kind = LabLine::Kind::kDevice;
    if (!ParseBdAddress(Word(&rest), &parsed.address)) return std::nullopt;
    parsed.text = std::string(rest);
    return parsed;
  }
  if (word == "service" || word == "port") {
    parsed.kind = word == "service" ? LabLine::Kind::kService : LabLine::Kind::kPort;
    std::uint32_t max = word == "service" ? 30 : 255;
    if (!Number(Word(&rest), max, &parsed.number)) return std::nullopt;
    if (parsed.kind == LabLine::Kind::kPort && rest.empty()) return std::nullopt;
    parsed.text = std::string(rest);
    return parsed;
  }
  if (word == "error") {
    parsed.kind = LabLine::Kind::kError;
    if (!Number(Word(&rest), 0x7FFFFFFF, &parsed.number) || !rest.empty()) return std::nullopt;
    return parsed;
  }
  // The search for a blank also refuses "end ", whose rest is empty.
  if (!rest.empty() || line.find(' ') != std::string_view::npos) return std::nullopt;
  if (word == "end")
    parsed.kind = LabLine::Kind::kEnd;
  else if (word == "connected")
    parsed.kind = LabLine::Kind::kConnected;
  else if (word == "closed")
    parsed.kind = LabLine::Kind::kClosed;
  else
    return std::nullopt;
  return parsed;
}

}  // namespace kavlen
