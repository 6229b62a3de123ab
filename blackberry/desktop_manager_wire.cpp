/*
 * Turns Desktop Manager messages into bytes for a stream and back again. The encoders put a length
 * and type from one shared header helper in front of their body and return a whole message ready
 * to send. On the receiving side, CutMessage takes one message off the front of the buffered
 * bytes, and the parser for its type then checks the body's shape. The functions keep no state
 * between calls, so the caller holds unread bytes and drops the used ones.
 */
#include "blackberry/desktop_manager_wire.h"

namespace kavlen::dmwire {
namespace {

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void Put32(std::string* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

std::string Header(std::uint8_t type, std::size_t body_size) {
  std::string out;
  // The length counts the type byte too: a 4-byte body is announced as 5.
  Put32(&out, static_cast<std::uint32_t>(body_size + 1));
  out.push_back(static_cast<char>(type));
  return out;
}

}  // namespace

Cut CutMessage(const std::uint8_t* data, std::size_t size, Message* out, std::size_t* used) {
  if (size < 4) return Cut::kNeedMore;
  std::uint32_t length = Get32(data);
  // Checked before waiting for the body, so a bad length is refused at once rather than buffered
  // for.
  if (length == 0 || length > kMaxMessage) return Cut::kBad;
  // Subtracting from size, already at least 4, cannot wrap. With length 5, 9 bytes must be
  // present, and the body is the 4 from data + 5.
  if (size - 4 < length) return Cut::kNeedMore;
  out->type = data[4];
  out->body.assign(data + 5, data + 4 + length);
  *used = 4 + static_cast<std::size_t>(length);
  return Cut::kMessage;
}

std::string Encode(std::uint8_t type, const std::uint8_t* body, std::size_t size) {
  std::string out = Header(type, size);
  if (size) out.append(reinterpret_cast<const char*>(body), size);
  return out;
}

std::string EncodePhones(const std::vector<std::uint32_t>& phones) {
  std::string out = Header(kPhones, 4 + 4 * phones.size());
  Put32(&out, static_cast<std::uint32_t>(phones.size()));
  for (std::uint32_t phone : phones) Put32(&out, phone);
  return out;
}

std::string EncodeError(HResult result) {
  std::string out = Header(kError, 4);
  Put32(&out, static_cast<std::uint32_t>(result));
  return out;
}

std::string EncodeChallenge(std::uint32_t attempts) {
  std::string out = Header(kChallenge, 4);
  Put32(&out, attempts);
  return out;
}

std::string EncodeOpen(std::uint32_t phone, const char16_t* name) {
  std::string units;
  std::size_t count = 0;
  do {
    units.push_back(static_cast<char>(name[count] & 0xFF));
    units.push_back(static_cast<char>(name[count] >> 8));
  } while (name[count++] != 0 && count < kMaxChannelName);
  // A name of 256 or more units before its NUL keeps its first 255, and the last slot becomes the
  // NUL.
  if (name[count - 1] != 0) {  // cut at the bound: still a terminated name
    units[units.size() - 2] = 0;
    units[units.size() - 1] = 0;
  }
  std::string out = Header(kOpen, 4 + units.size());
  Put32(&out, phone);
  out += units;
  return out;
}

bool ParsePhones(const std::vector<std::uint8_t>& body, std::vector<std::uint32_t>* phones) {
  if (body.size() < 4) return false;
  std::uint32_t count = Get32(body.data());
  // Two phones need exactly 12 bytes. The list is cleared only after this check, so a refused body
  // leaves it unchanged.
  if (count > kMaxPhones || body.size() != 4 + 4 * static_cast<std::size_t>(count)) return false;
  phones->clear();
  for (std::uint32_t i = 0; i < count; ++i) phones->push_back(Get32(body.data() + 4 + 4 * i));
  return true;
}

bool ParseError(const std::vector<std::uint8_t>& body, HResult* result) {
  if (body.size() != 4) return false;
  *result = static_cast<HResult>(Get32(body.data()));
  // An error message that says success would make a failure look like one.
  return Failed(*result);
}

bool ParseChallenge(const std::vector<std::uint8_t>& body, std::uint32_t* attempts) {
  if (body.size() != 4) return false;
  *attempts = Get32(body.data());
  return true;
}

bool ParseOpen(const std::vector<std::uint8_t>& body, std::uint32_t* phone, std::u16string* name) {
  // Six bytes is the phone id plus a lone NUL, an empty name.
  if (body.size() < 6 || (body.size() - 4) % 2 != 0) return false;
  std::size_t units = (body.size() - 4) / 2;
  if (units > kMaxChannelName) return false;
  *phone = Get32(body.data());
  name->clear();
  for (std::size_t i = 0; i < units; ++i) {
    auto unit = static_cast<char16_t>(body[4 + 2 * i] | body[5 + 2 * i] << 8);
    // A NUL before the last unit fails the parse, though phone and name have already been written.
    if (unit == 0) return i + 1 == units;  // the NUL ends the body
    name->push_back(unit);
  }
  return false;  // no NUL
}

}  // namespace kavlen::dmwire
