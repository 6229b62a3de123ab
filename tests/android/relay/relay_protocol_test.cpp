/*
 * Pins the relay's wire format byte by byte, in both directions. A message to the phone starts
 * with the payload's length alone and puts the remote address and port before the local port; one
 * from the phone counts 9 header bytes as well, puts the local port first and has the address
 * little-endian. One shared key is the fixed point that building from numbers, reading wire bytes
 * and parsing a reply must agree on. The last test tries the parser with short, oversized and
 * wrapping lengths.
 */
#include "android/relay/relay_protocol.h"

#include <gtest/gtest.h>

#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

using relay_test::Bytes;

const RelayKey kKey = RelayKey::FromHostOrder(0xCB007105, 80, 777);  // 203.0.113.5:80, 777

TEST(RelayProtocolTest, ProgramToPhoneDataMessageBytes) {
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  std::uint8_t m[13 + 5];
  // The returned pointer is right behind the 13 header bytes, so the copy fills m[13] to m[17].
  std::uint8_t* body = PutRelayHeader(m, 5, kKey, 6);
  std::copy(payload.begin(), payload.end(), body);
  const Bytes expected = {
      0x05, 0x00, 0x00, 0x00,  // length: payload only, little-endian
      0xCB, 0x00, 0x71, 0x05,  // remote address, network order
      0x00, 0x50,              // remote port 80
      0x03, 0x09,              // local port 777
      0x06,                    // TCP
      'h',  'e',  'l',  'l',  'o',
  };
  EXPECT_EQ(Bytes(m, m + sizeof m), expected);
}

TEST(RelayProtocolTest, RelayCloseIsThirteenBytes) {
  std::uint8_t m[13];
  BuildRelayClose(kKey, m);
  // 0xFFFFFFFF stands where the payload length would be and marks the close; the other nine bytes
  // are the usual address, ports and protocol.
  const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xCB, 0x00, 0x71,
                          0x05, 0x00, 0x50, 0x03, 0x09, 0x06};
  EXPECT_EQ(Bytes(m, m + 13), expected);
}

TEST(RelayProtocolTest, PhoneReplyForTheSameConnectionMapsToTheSameKey) {
  const Bytes reply = {
      0x0E, 0x00, 0x00, 0x00,  // n = 9 + 5
      0x03, 0x09,              // local port 777
      0x05, 0x71, 0x00, 0xCB,  // 203.0.113.5 as a little-endian number
      0x00, 0x50,              // remote port 80
      0x06,                    // data
      'w',  'o',  'r',  'l',  'd',
  };
  PhoneMessage m;
  ASSERT_EQ(ParsePhoneMessage(reply.data(), reply.size(), 65536, &m), PhoneParse::kMessage);
  EXPECT_EQ(m.key, kKey) << "the same row in the store in both directions";
  EXPECT_EQ(m.remote_address, 0xCB007105u);
  EXPECT_EQ(m.kind, RelayTcpData);
  EXPECT_EQ(m.size(), reply.size());
  EXPECT_EQ(Bytes(m.payload, m.payload + m.payload_length), (Bytes{'w', 'o', 'r', 'l', 'd'}));

  const Bytes world = {'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(EncodePhoneMessage(kKey, RelayTcpData, world.data(), 5), reply);
}

TEST(RelayProtocolTest, KeyKeepsTheWireBytes) {
  // Ports are big-endian here: {3, 9} is 3 * 256 + 9 = 777.
  const std::uint8_t address[] = {203, 0, 113, 5}, remote[] = {0, 80}, local[] = {3, 9};
  RelayKey key = RelayKey::FromWire(address, remote, local);
  EXPECT_EQ(key, kKey);
  EXPECT_EQ(key.AddressHostOrder(), 0xCB007105u);
  EXPECT_EQ(key.RemotePortHostOrder(), 80);
  EXPECT_EQ(key.LocalPortHostOrder(), 777);
  EXPECT_EQ(key.Describe(), "203.0.113.5:80 777");
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  std::size_t max_size;
  PhoneParse expected;
};

// `size` must be at least 4, as the length bytes are written without a check; the rest stays zero.
Bytes WithN(std::uint32_t n, std::size_t size) {
  Bytes b(size, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

TEST(RelayProtocolTest, ParsingNeverTrustsTheLengthField) {
  // n leaves out its own four bytes: n = 19 needs 23 bytes in all, so 22 are too few. Under the
  // limit of 65,536, n = 65,532 just fits and 65,533 is refused before its payload arrives.
  // 0xFFFFFFFF + 4 wraps to 3 in 32 bits, which a limit check made after the addition would let
  // through.
  const ParseCase cases[] = {
      {"empty", {}, 65536, PhoneParse::kNeedMore},
      {"twelve bytes", WithN(9, 12), 65536, PhoneParse::kNeedMore},
      {"header only, n = 9", WithN(9, 13), 65536, PhoneParse::kMessage},
      {"payload still missing", WithN(9 + 10, 13 + 9), 65536, PhoneParse::kNeedMore},
      {"whole with payload", WithN(9 + 10, 13 + 10), 65536, PhoneParse::kMessage},
      {"more behind the message", WithN(9, 13 + 40), 65536, PhoneParse::kMessage},
      {"n below 9", WithN(8, 13), 65536, PhoneParse::kInvalid},
      {"n zero", WithN(0, 13), 65536, PhoneParse::kInvalid},
      {"exactly the largest", WithN(65536 - 4, 13), 65536, PhoneParse::kNeedMore},
      {"one byte too long", WithN(65536 - 3, 13), 65536, PhoneParse::kInvalid},
      {"n that wraps when 4 is added", WithN(0xFFFFFFFF, 13), 65536, PhoneParse::kInvalid},
  };
  for (const ParseCase& c : cases) {
    // The bytes sit in an allocation of exactly their size: the sanitizer catches any read
    // past `available`.
    PhoneMessage m;
    EXPECT_EQ(ParsePhoneMessage(c.bytes.data(), c.bytes.size(), c.max_size, &m), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace kavlen
