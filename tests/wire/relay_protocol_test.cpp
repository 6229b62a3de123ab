// The wire format as the phone program reads and writes it: the program's messages parsed, the
// phone's messages built, and the flow-controlled port's grants in both directions.
#include "wire/relay_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavlen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The four address bytes all differ and so do the two ports (80 is 0x0050, 777 is 0x0309), so a
// reversed byte order or exchanged ports would show up in the byte comparisons below.
const RelayKey kKey = RelayKey::FromHostOrder(0xCB007105, 80, 777);  // 203.0.113.5:80, 777

// Gives the bare 13-byte header. The length is only announced, with no payload behind it, so a
// test can promise more bytes than it supplies.
Bytes Header(std::uint32_t length, std::uint8_t protocol) {
  Bytes b(kRelayHeaderSize);
  PutRelayHeader(b.data(), length, kKey, protocol);
  return b;
}

// The payload count is independent of the length already written in the header; the two must be
// kept equal by hand when a whole message is wanted.
Bytes WithPayload(Bytes header, std::size_t payload) {
  header.resize(header.size() + payload, 0xAB);
  return header;
}

// The two directions lay out the same key differently, so each is pinned byte by byte before it is
// parsed. The program's length counts the payload alone (4), while the phone's n also counts the 9
// header bytes after the length field (13).
TEST(WireProgramMessageTest, GrantsHaveTheirOwnProtocolByteAndAFourBytePayload) {
  std::uint8_t program[kProgramGrantSize];
  // 131072 is 0x00020000: little-endian puts the 2 in the third byte, big-endian would put it in
  // the second.
  BuildProgramGrant(kKey, 131072, program);
  const Bytes expected_program = {
      0x04, 0x00, 0x00, 0x00,  // length 4
      0xCB, 0x00, 0x71, 0x05,  // remote address, network order
      0x00, 0x50,              // remote port 80
      0x03, 0x09,              // local port 777
      0x80,                    // RelayGrant
      0x00, 0x00, 0x02, 0x00,  // 131072, little-endian
  };
  EXPECT_EQ(Bytes(program, program + sizeof program), expected_program);

  std::uint8_t phone[kRelayHeaderSize + kRelayGrantLength];
  BuildPhoneGrant(kKey, 0x01020304, phone);
  const Bytes expected_phone = {
      0x0D, 0x00, 0x00, 0x00,  // n = 9 + 4
      0x03, 0x09,              // local port 777
      0x05, 0x71, 0x00, 0xCB,  // 203.0.113.5 as a little-endian number
      0x00, 0x50,              // remote port 80
      0xFD,                    // kind 253
      0x04, 0x03, 0x02, 0x01,  // the bytes granted
  };
  EXPECT_EQ(Bytes(phone, phone + sizeof phone), expected_phone);

  // Each side reads back what the other wrote.
  ProgramMessage p;
  ASSERT_EQ(ParseProgramMessage(program, sizeof program, &p), ProgramParse::kMessage);
  EXPECT_EQ(p.protocol, kRelayProtocolGrant);
  EXPECT_EQ(p.key, kKey);
  EXPECT_EQ(p.grant, 131072u);
  // The four bytes of a grant are delivered as the number in `grant`, not as payload.
  EXPECT_EQ(p.payload, nullptr);
  EXPECT_EQ(p.size, kProgramGrantSize);
  PhoneMessage m;
  ASSERT_EQ(ParsePhoneMessage(phone, sizeof phone, 65536, &m), PhoneParse::kMessage);
  EXPECT_EQ(m.kind, RelayGrant);
  EXPECT_EQ(m.key, kKey);
  EXPECT_EQ(m.grant, 0x01020304u);
}

TEST(WireProgramMessageTest, DataCloseAndDatagramAreTold) {
  const Bytes data = WithPayload(Header(5, kRelayProtocolTcp), 5);
  ProgramMessage m;
  ASSERT_EQ(ParseProgramMessage(data.data(), data.size(), &m), ProgramParse::kMessage);
  EXPECT_EQ(m.protocol, kRelayProtocolTcp);
  EXPECT_FALSE(m.close);
  EXPECT_EQ(m.key, kKey);
  // The payload points into the caller's buffer just behind the header and is no copy, so `data`
  // must outlive the use of `m`.
  EXPECT_EQ(m.payload, data.data() + 13);
  EXPECT_EQ(m.payload_length, 5u);
  EXPECT_EQ(m.size, 18u);

  // A close is a header alone. It has no payload, like the empty data message after it, so the
  // `close` flag is what tells them apart.
  std::uint8_t close[kRelayHeaderSize];
  BuildRelayClose(kKey, close);
  ASSERT_EQ(ParseProgramMessage(close, sizeof close, &m), ProgramParse::kMessage);
  EXPECT_TRUE(m.close);
  EXPECT_EQ(m.payload_length, 0u);
  EXPECT_EQ(m.size, 13u);

  const Bytes open = Header(0, kRelayProtocolTcp);
  ASSERT_EQ(ParseProgramMessage(open.data(), open.size(), &m), ProgramParse::kMessage);
  // `m` still holds `close` == true from the parse before, so this also requires the parser to
  // write the flag for every message.
  EXPECT_FALSE(m.close);
  EXPECT_EQ(m.payload_length, 0u);

  const Bytes datagram = WithPayload(Header(3, kRelayProtocolUdp), 3);
  ASSERT_EQ(ParseProgramMessage(datagram.data(), datagram.size(), &m), ProgramParse::kMessage);
  EXPECT_EQ(m.protocol, kRelayProtocolUdp);
  EXPECT_EQ(m.payload_length, 3u);
}

TEST(WireProgramMessageTest, ParsingNeverTrustsTheHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    ProgramParse expected;
  };
  // A bad header is refused at once, without waiting for its payload: 65536 with no payload behind
  // it is kInvalid, not kNeedMore, while 65535 is still accepted. A grant must announce exactly 4
  // bytes.
  const Case cases[] = {
      {"empty", {}, ProgramParse::kNeedMore},
      {"twelve bytes", Bytes(12, 0), ProgramParse::kNeedMore},
      {"payload still missing", WithPayload(Header(10, kRelayProtocolTcp), 9),
       ProgramParse::kNeedMore},
      {"more behind the message", WithPayload(Header(0, kRelayProtocolTcp), 40),
       ProgramParse::kMessage},
      {"the largest payload, whole", WithPayload(Header(65535, kRelayProtocolUdp), 65535),
       ProgramParse::kMessage},
      {"a payload beyond any packet", Header(65536, kRelayProtocolTcp), ProgramParse::kInvalid},
      {"a close of UDP", Header(kRelayCloseLength, kRelayProtocolUdp), ProgramParse::kInvalid},
      {"a close of a grant", Header(kRelayCloseLength, kRelayProtocolGrant),
       ProgramParse::kInvalid},
      {"a grant of 3 bytes", WithPayload(Header(3, kRelayProtocolGrant), 3),
       ProgramParse::kInvalid},
      {"a grant of 5 bytes", WithPayload(Header(5, kRelayProtocolGrant), 5),
       ProgramParse::kInvalid},
      {"a grant not yet whole", WithPayload(Header(4, kRelayProtocolGrant), 3),
       ProgramParse::kNeedMore},
      {"protocol 1 (ICMP)", Header(0, 1), ProgramParse::kInvalid},
      {"protocol 0", Header(0, 0), ProgramParse::kInvalid},
  };
  for (const Case& c : cases) {
    // Each case sits in an allocation of exactly its size: the sanitizer catches any read past
    // `available`.
    ProgramMessage m;
    EXPECT_EQ(ParseProgramMessage(c.bytes.data(), c.bytes.size(), &m), c.expected) << c.name;
    // ProgramMessageSize gets no length, so it may only be called once a full header is there.
    if (c.bytes.size() >= kRelayHeaderSize) {
      // kNeedMore counts as valid here: the header alone already gives the size, and 0 is kept for
      // headers that are refused.
      const bool valid = c.expected != ProgramParse::kInvalid;
      EXPECT_EQ(ProgramMessageSize(c.bytes.data()) != 0, valid) << c.name;
    }
  }
}

TEST(WirePhoneMessageTest, TheHeaderIsWrittenInPlaceAndReadBack) {
  // The example of the format: a 5-byte reply from 203.0.113.5:80 to local port 777.
  std::uint8_t m[kRelayHeaderSize + 5];
  std::uint8_t* body = PutPhoneHeader(m, kKey, RelayTcpData, 5);
  EXPECT_EQ(body, m + kRelayHeaderSize);
  const Bytes expected = {0x0E, 0x00, 0x00, 0x00, 0x03, 0x09, 0x05,
                          0x71, 0x00, 0xCB, 0x00, 0x50, 0x06};
  // Only the header is compared, since the five body bytes are never written.
  EXPECT_EQ(Bytes(m, m + kRelayHeaderSize), expected);
  // n is 9 + 5 = 14 (0x0E) and leaves out its own four bytes, so the whole message is 14 + 4 = 18.
  EXPECT_EQ(PhoneMessageSize(m), 18u);
}

TEST(WirePhoneMessageTest, AGrantOfAnyOtherLengthIsNotAGrant) {
  for (std::uint32_t payload : {0u, 3u, 5u, 100u}) {
    // The message is whole and its length agrees with its payload, so the refusal comes from the
    // grant's size and not from missing bytes.
    const Bytes m = EncodePhoneMessage(kKey, RelayGrant, Bytes(payload, 1).data(), payload);
    PhoneMessage parsed;
    EXPECT_EQ(ParsePhoneMessage(m.data(), m.size(), 65536, &parsed), PhoneParse::kInvalid)
        << payload << " bytes";
  }
  // A header with n below 9 announces no message at all.
  const Bytes broken = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6};
  // The 9 bytes are local port, address, remote port and kind (2 + 4 + 2 + 1), so 8 is the largest
  // n that is too small.
  EXPECT_EQ(PhoneMessageSize(broken.data()), 0u);
}

}  // namespace
}  // namespace kavlen
