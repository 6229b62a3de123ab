/*
 * Converts relay messages between byte buffers and structs for both directions. Lengths and grant
 * amounts go through the little-endian helpers, while ports and addresses keep their network-order
 * bytes in RelayKey, so keys taken from either direction compare equal. Each parser waits for the
 * 13-byte header, checks it, then waits for the whole message before filling the result. The
 * functions keep no state between calls, and a parsed payload points into the caller's buffer, so
 * it is usable only while those bytes stay in place.
 */
#include "wire/relay_protocol.h"

#include <cstdio>
#include <cstring>

namespace kavlen {
namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before shifting, because a byte of 0x80 or more shifted left by 24 as an
// int would reach the sign bit.
std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void WriteBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t ReadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t ReadBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

RelayKey RelayKey::FromWire(const std::uint8_t* address, const std::uint8_t* remote_port,
                            const std::uint8_t* local_port) {
  RelayKey key;
  // Copying the bytes unswapped preserves wire order in memory and puts no alignment demand on the
  // source pointers.
  std::memcpy(&key.address, address, 4);
  std::memcpy(&key.remote_port, remote_port, 2);
  std::memcpy(&key.local_port, local_port, 2);
  return key;
}

RelayKey RelayKey::FromHostOrder(std::uint32_t address, std::uint16_t remote_port,
                                 std::uint16_t local_port) {
  std::uint8_t a[4], r[2], l[2];
  WriteBe32(a, address);
  WriteBe16(r, remote_port);
  WriteBe16(l, local_port);
  return FromWire(a, r, l);
}

std::uint32_t RelayKey::AddressHostOrder() const {
  std::uint8_t a[4];
  std::memcpy(a, &address, 4);
  return ReadBe32(a);
}

std::uint16_t RelayKey::RemotePortHostOrder() const {
  std::uint8_t p[2];
  std::memcpy(p, &remote_port, 2);
  return ReadBe16(p);
}

std::uint16_t RelayKey::LocalPortHostOrder() const {
  std::uint8_t p[2];
  std::memcpy(p, &local_port, 2);
  return ReadBe16(p);
}

std::string RelayKey::Describe() const {
  std::uint32_t a = AddressHostOrder();
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u %u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF, RemotePortHostOrder(), LocalPortHostOrder());
  return text;
}

std::uint8_t* PutRelayHeader(std::uint8_t* out, std::uint32_t length, const RelayKey& key,
                             std::uint8_t protocol) {
  PutLe32(out, length);
  std::memcpy(out + 4, &key.address, 4);
  std::memcpy(out + 8, &key.remote_port, 2);
  std::memcpy(out + 10, &key.local_port, 2);
  out[12] = protocol;
  return out + kRelayHeaderSize;
}

void BuildRelayClose(const RelayKey& key, std::uint8_t out[kRelayHeaderSize]) {
  PutRelayHeader(out, kRelayCloseLength, key, kRelayProtocolTcp);
}

void BuildProgramGrant(const RelayKey& key, std::uint32_t bytes,
                       std::uint8_t out[kProgramGrantSize]) {
  PutLe32(PutRelayHeader(out, kRelayGrantLength, key, kRelayProtocolGrant), bytes);
}

std::size_t ProgramMessageSize(const std::uint8_t* header) {
  const std::uint32_t length = GetLe32(header);
  switch (header[12]) {
    case kRelayProtocolTcp:
      // This must come before the payload limit, which 0xFFFFFFFF would fail. A UDP header with
      // that length skips this test and is refused below.
      if (length == kRelayCloseLength) return kRelayHeaderSize;
      [[fallthrough]];
    case kRelayProtocolUdp:
      // An empty payload gives 13, so it can't be confused with the 0 that means no such message.
      return length <= kMaxProgramPayload ? kRelayHeaderSize + length : 0;
    case kRelayProtocolGrant:
      return length == kRelayGrantLength ? kRelayHeaderSize + kRelayGrantLength : 0;
    default:
      return 0;
  }
}

ProgramParse ParseProgramMessage(const std::uint8_t* bytes, std::size_t available,
                                 ProgramMessage* out) {
  if (available < kRelayHeaderSize) return ProgramParse::kNeedMore;
  const std::size_t size = ProgramMessageSize(bytes);
  if (size == 0) return ProgramParse::kInvalid;
  // Tested after validity, so a bad header is reported once 13 bytes are present. Until the
  // message is whole, the caller's struct is left untouched.
  if (size > available) return ProgramParse::kNeedMore;

  *out = ProgramMessage();
  out->key = RelayKey::FromWire(bytes + 4, bytes + 8, bytes + 10);
  out->protocol = bytes[12];
  out->size = size;
  if (out->protocol == kRelayProtocolGrant) {
    out->grant = GetLe32(bytes + kRelayHeaderSize);
  } else if (out->protocol == kRelayProtocolTcp && GetLe32(bytes) == kRelayCloseLength) {
    out->close = true;
  } else {
    // Reached for data only; a close or a grant leaves the payload null and its length 0.
    out->payload = bytes + kRelayHeaderSize;
    out->payload_length = static_cast<std::uint32_t>(size - kRelayHeaderSize);
  }
  return ProgramParse::kMessage;
}

std::size_t PhoneMessageSize(const std::uint8_t* header) {
  const std::uint32_t n = GetLe32(header);
  return n < kPhoneHeaderRest ? 0 : static_cast<std::size_t>(n) + 4;
}

PhoneParse ParsePhoneMessage(const std::uint8_t* bytes, std::size_t available, std::size_t max_size,
                             PhoneMessage* out) {
  if (available < kRelayHeaderSize) return PhoneParse::kNeedMore;
  std::uint32_t n = GetLe32(bytes);
  if (n < kPhoneHeaderRest) return PhoneParse::kInvalid;
  // With n fixed at 13, the four grant bytes read at the end are sure to lie inside the message.
  if (bytes[12] == RelayGrant && n != kPhoneHeaderRest + kRelayGrantLength) {
    return PhoneParse::kInvalid;
  }
  // The sum needs 64 bits: with n = 0xFFFFFFFF a 32-bit sum would wrap to 3 and pass both size
  // checks.
  std::uint64_t size = static_cast<std::uint64_t>(n) + 4;
  // Comes before the availability test, so an oversized message is refused from its header instead
  // of asking for more bytes.
  if (size > max_size) return PhoneParse::kInvalid;
  if (size > available) return PhoneParse::kNeedMore;

  // Every field is assigned from here on, so nothing from an earlier message survives in a reused
  // struct.
  out->n = n;
  // The address comes as a little-endian number whose value is a.b.c.d read as a number;
  // the store keeps its network-order bytes.
  out->remote_address = GetLe32(bytes + 6);
  std::uint8_t address[4];
  WriteBe32(address, out->remote_address);
  out->key = RelayKey::FromWire(address, bytes + 10, bytes + 4);
  // The kind isn't checked against RelayKind, so an unknown one still returns kMessage and is left
  // to the caller.
  out->kind = bytes[12];
  out->payload = bytes + kRelayHeaderSize;
  out->payload_length = n - kPhoneHeaderRest;
  out->grant = out->kind == RelayGrant ? GetLe32(out->payload) : 0;
  return PhoneParse::kMessage;
}

std::uint8_t* PutPhoneHeader(std::uint8_t* out, const RelayKey& key, std::uint8_t kind,
                             std::uint32_t payload_length) {
  PutLe32(out, kPhoneHeaderRest + payload_length);
  std::memcpy(out + 4, &key.local_port, 2);
  // Mirrors the parser: the address is written as a little-endian number, while both ports are
  // copied as stored.
  PutLe32(out + 6, key.AddressHostOrder());
  std::memcpy(out + 10, &key.remote_port, 2);
  out[12] = kind;
  return out + kRelayHeaderSize;
}

void BuildPhoneGrant(const RelayKey& key, std::uint32_t bytes,
                     std::uint8_t out[kRelayHeaderSize + kRelayGrantLength]) {
  PutLe32(PutPhoneHeader(out, key, RelayGrant, kRelayGrantLength), bytes);
}

std::vector<std::uint8_t> EncodePhoneMessage(const RelayKey& key, std::uint8_t kind,
                                             const std::uint8_t* payload,
                                             std::uint32_t payload_length) {
  std::vector<std::uint8_t> m(kRelayHeaderSize + payload_length);
  std::uint8_t* body = PutPhoneHeader(m.data(), key, kind, payload_length);
  // The guard lets a caller pass a null payload with length 0, since memcpy requires valid
  // pointers even for zero bytes.
  if (payload_length) std::memcpy(body, payload, payload_length);
  return m;
}

}  // namespace kavlen
