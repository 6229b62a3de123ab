// Byte layouts the lab writes and reads: ADB headers and both directions of the relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phone-lab/adb_wire.h"
#include "tools/phone-lab/relay_wire.h"

namespace phonelab {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// 203.0.113.5 port 80, local port 777.
const RelayKey kDocKey{(203u << 24) | (0u << 16) | (113u << 8) | 5u, 80, 777};

TEST(AdbWireTest, MessagesCarryMagicAndTheChecksumOfTheirVersion) {
  struct Case {
    std::uint32_t command;
    std::string payload;
    std::uint32_t version;
    std::string expected;  // the whole message
  };
  const std::vector<Case> cases = {
      // The old device's answer: "device::" sums to 740; the magic is CNXN inverted.
      {kCnxn, std::string("device::\0", 9), kVersionMin,
       Bytes({0x43, 0x4E, 0x58, 0x4E, 0,    0,    0, 0, 0, 0, 0, 0,  // command, arg0, arg1
              9,    0,    0,    0,    0xE4, 0x02, 0, 0,              // length 9, check 740
              0xBC, 0xB1, 0xA7, 0xB1}) +                             // magic 0xB1A7B1BC
           std::string("device::\0", 9)},
      // From the skip-checksum version on, data_check is 0 whatever the payload.
      {kWrte, "abc", kVersionSkipChecksum,
       Bytes({0x57, 0x52, 0x54, 0x45, 0, 0, 0, 0, 0,    0,    0,    0,
              3,    0,    0,    0,    0, 0, 0, 0, 0xA8, 0xAD, 0xAB, 0xBA}) +
           "abc"},
      // Bytes above 0x7F are summed as unsigned.
      {kWrte, Bytes({0xFF, 0xFF}), kVersionMin,
       Bytes({0x57, 0x52, 0x54, 0x45, 0,    0, 0, 0,    0,    0,    0,    0,    2,
              0,    0,    0,    0xFE, 0x01, 0, 0, 0xA8, 0xAD, 0xAB, 0xBA, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeMessage(c.command, 0, 0, c.payload, c.version), c.expected)
        << CommandName(c.command);
  }
}

TEST(AdbWireTest, HeaderRoundTripsEveryField) {
  Header h{kOpen, 0x01020304, 0xA0B0C0D0, 9, 0x11223344, kOpen ^ 0xFFFFFFFFu};
  unsigned char bytes[kHeaderSize];
  EncodeHeader(h, bytes);
  EXPECT_EQ(bytes[4], 0x04);  // little-endian
  EXPECT_EQ(bytes[11], 0xA0);
  const Header back = DecodeHeader(bytes);
  EXPECT_EQ(back.command, h.command);
  EXPECT_EQ(back.arg0, h.arg0);
  EXPECT_EQ(back.arg1, h.arg1);
  EXPECT_EQ(back.data_length, h.data_length);
  EXPECT_EQ(back.data_check, h.data_check);
  EXPECT_EQ(back.magic, h.magic);
}

TEST(RelayWireTest, PhoneMessagesUseThePhoneLayout) {
  struct Case {
    std::uint8_t kind;
    std::string payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // n = 9 + 5; local port; address as a little-endian number; remote port; kind.
      {kKindTcpData, "hello",
       Bytes({0x0E, 0, 0, 0, 0x03, 0x09, 0x05, 0x71, 0x00, 0xCB, 0x00, 0x50, 0x06}) + "hello"},
      {kKindConnected, "",
       Bytes({0x09, 0, 0, 0, 0x03, 0x09, 0x05, 0x71, 0x00, 0xCB, 0x00, 0x50, 0xFE})},
      {kKindClosed, "",
       Bytes({0x09, 0, 0, 0, 0x03, 0x09, 0x05, 0x71, 0x00, 0xCB, 0x00, 0x50, 0xFF})},
      {kKindUdp, "x",
       Bytes({0x0A, 0, 0, 0, 0x03, 0x09, 0x05, 0x71, 0x00, 0xCB, 0x00, 0x50, 0x11}) + "x"},
  };
  for (const Case& c : cases) {
    const std::string encoded = EncodePhoneMessage(c.kind, kDocKey, c.payload);
    EXPECT_EQ(encoded, c.expected) << int(c.kind);
    const std::optional<PhoneMessage> decoded = DecodePhoneMessage(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->key, kDocKey);
    EXPECT_EQ(decoded->payload, c.payload);
    EXPECT_EQ(decoded->size, encoded.size());
  }
}

TEST(RelayWireTest, ProgramMessagesParseWhereverTheStreamIsCut) {
  const std::string data =
      Bytes({0x05, 0, 0, 0, 0xCB, 0x00, 0x71, 0x05, 0x00, 0x50, 0x03, 0x09, 0x06}) + "hello";
  const std::string close =
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xCB, 0x00, 0x71, 0x05, 0x00, 0x50, 0x03, 0x09, 0x06});
  const std::string udp = EncodeHostMessage(kProtocolUdp, {kDocKey.remote_address, 53, 4000}, "q");
  ASSERT_EQ(EncodeHostMessage(kProtocolTcp, kDocKey, "hello"), data);
  ASSERT_EQ(EncodeHostMessage(kProtocolTcp, kDocKey, "", true), close);
  const std::string stream = data + close + udp;

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    HostMessageParser parser;
    std::vector<HostMessage> got;
    std::string error;
    for (std::string_view piece :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      parser.Feed(piece);
      HostMessage m;
      HostMessageParser::Result r;
      while ((r = parser.Next(&m, &error)) == HostMessageParser::Result::kMessage) {
        got.push_back(m);
      }
      ASSERT_EQ(r, HostMessageParser::Result::kNeedMore) << error;
    }
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[0].key, kDocKey);
    EXPECT_EQ(got[0].protocol, kProtocolTcp);
    EXPECT_FALSE(got[0].close);
    EXPECT_EQ(got[0].payload, "hello");
    EXPECT_TRUE(got[1].close);
    EXPECT_TRUE(got[1].payload.empty());
    EXPECT_EQ(got[2].protocol, kProtocolUdp);
    EXPECT_EQ(got[2].key.remote_port, 53);
    EXPECT_EQ(got[2].key.local_port, 4000);
    EXPECT_EQ(got[2].payload, "q");
  }
}

TEST(RelayWireTest, AnImpossibleLengthIsAnError) {
  HostMessageParser parser;
  parser.Feed(Bytes({0x00, 0x00, 0x00, 0x10, 127, 0, 0, 1, 0, 80, 0, 81, 6}));  // 256 MiB
  HostMessage m;
  std::string error;
  EXPECT_EQ(parser.Next(&m, &error), HostMessageParser::Result::kError);
  EXPECT_FALSE(error.empty());
}

TEST(RelayWireTest, IncompletePhoneMessagesAreNotDecoded) {
  const std::string whole = EncodePhoneMessage(kKindTcpData, kDocKey, "abc");
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(DecodePhoneMessage(std::string_view(whole).substr(0, size))) << size;
  }
}

}  // namespace
}  // namespace phonelab
