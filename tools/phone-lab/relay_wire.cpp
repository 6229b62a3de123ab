/*
 * Converts relay messages between bytes and structs in both directions, whose headers are equally
 * long but laid out differently. Toward the phone the length counts the payload alone and the
 * address is big-endian; toward the program the length counts everything after itself and the
 * address is little-endian. HostMessageParser works on a stream cut anywhere and gives one message
 * per Next call, while DecodePhoneMessage reads one message from the front of a view.
 */
#include "tools/phone-lab/relay_wire.h"

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

std::uint16_t ReadBe16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void AppendBe16(std::string* out, std::uint16_t value) {
  out->push_back(static_cast<char>(value >> 8));
  out->push_back(static_cast<char>(value & 0xFF));
}

}  // namespace

std::string RelayKey::ToString() const {
  return std::to_string(remote_address >> 24) + "." +
         std::to_string((remote_address >> 16) & 0xFF) + "." +
         std::to_string((remote_address >> 8) & 0xFF) + "." +
         std::to_string(remote_address & 0xFF) + ":" + std::to_string(remote_port) + "/" +
         std::to_string(local_port);
}

HostMessageParser::Result HostMessageParser::Next(HostMessage* message, std::string* error) {
  // With everything consumed the buffer can start over without moving bytes.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  const std::size_t available = buffer_.size() - offset_;
  if (available < kRelayHeaderSize) return Result::kNeedMore;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::uint32_t length = ReadLe32(p);
  const bool close = length == kRelayCloseLength;
  // The close mark stands in the length field but has no payload behind it, so it is exempt from
  // the limit and counts as 0 bytes below.
  if (!close && length > kMaxRelayPayload) {
    *error = "payload length " + std::to_string(length) + " is beyond any message";
    // offset_ stays where it is, since a bad length gives no way to find the next header.
    return Result::kError;
  }
  const std::size_t payload = close ? 0 : length;
  // Nothing is consumed for a partial message; the header is read again when more bytes have come.
  if (available < kRelayHeaderSize + payload) return Result::kNeedMore;
  message->key.remote_address = static_cast<std::uint32_t>(p[4]) << 24 |
                                static_cast<std::uint32_t>(p[5]) << 16 |
                                static_cast<std::uint32_t>(p[6]) << 8 | p[7];
  message->key.remote_port = ReadBe16(p + 8);
  message->key.local_port = ReadBe16(p + 10);
  message->protocol = p[12];
  message->close = close;
  // Copied out, since the erase below may move the buffer, and assigned, since callers reuse one
  // message.
  message->payload.assign(reinterpret_cast<const char*>(p) + kRelayHeaderSize, payload);
  offset_ += kRelayHeaderSize + payload;
  // Keep the buffer from growing with a long run of small messages.
  if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return Result::kMessage;
}

std::string EncodePhoneMessage(std::uint8_t kind, const RelayKey& key, std::string_view payload) {
  std::string out;
  out.reserve(kRelayHeaderSize + payload.size());
  // The 9 covers the two ports, the address and the kind (2 + 2 + 4 + 1). A payload of 100 gives
  // 109, and 113 bytes with the length field.
  AppendLe32(&out, static_cast<std::uint32_t>(9 + payload.size()));
  AppendBe16(&out, key.local_port);
  AppendLe32(&out, key.remote_address);
  AppendBe16(&out, key.remote_port);
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

std::string EncodeHostMessage(std::uint8_t protocol, const RelayKey& key, std::string_view payload,
                              bool close) {
  std::string out;
  AppendLe32(&out, close ? kRelayCloseLength : static_cast<std::uint32_t>(payload.size()));
  out.push_back(static_cast<char>(key.remote_address >> 24));
  out.push_back(static_cast<char>((key.remote_address >> 16) & 0xFF));
  out.push_back(static_cast<char>((key.remote_address >> 8) & 0xFF));
  out.push_back(static_cast<char>(key.remote_address & 0xFF));
  AppendBe16(&out, key.remote_port);
  AppendBe16(&out, key.local_port);
  out.push_back(static_cast<char>(protocol));
  if (!close) out.append(payload);
  return out;
}

std::optional<PhoneMessage> DecodePhoneMessage(std::string_view bytes) {
  if (bytes.size() < kRelayHeaderSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t n = ReadLe32(p);
  // A length under 9 would wrap in the n - 9 below. Taking 4 from the size, which is at least a
  // header here, avoids an overflow that adding 4 to n could cause.
  if (n < 9 || bytes.size() - 4 < n) return std::nullopt;
  PhoneMessage m;
  m.key.local_port = ReadBe16(p + 4);
  m.key.remote_address = ReadLe32(p + 6);
  m.key.remote_port = ReadBe16(p + 10);
  m.kind = p[12];
  m.payload.assign(bytes.substr(kRelayHeaderSize, n - 9));
  // The full length with the length field, by which a caller can step to the next message.
  m.size = 4 + static_cast<std::size_t>(n);
  return m;
}

}  // namespace phonelab
