// Byte layouts the lab writes and reads: ADB headers, and the relay messages it counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/phone-lab/support/lab_harness.h"
#include "tools/phone-lab/adb_wire.h"
#include "tools/phone-lab/relay_counter.h"
#include "wire/relay_protocol.h"

namespace phonelab {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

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

// The relay's messages are counted in the bytes the lab passes on, wherever the stream is cut.
TEST(RelayCounterTest, MessagesAreCountedWhereverTheStreamIsCut) {
  const kavlen::RelayKey key = kavlen::RelayKey::FromHostOrder(0xCB007105, 80, 777);
  std::string grant(kavlen::kProgramGrantSize, '\0');
  kavlen::BuildProgramGrant(key, 1000, reinterpret_cast<std::uint8_t*>(grant.data()));
  // An open, data, a grant, a close and a datagram: five messages.
  const std::string from_program =
      testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "") +
      testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "hello") + grant +
      testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "", true) +
      testing::ProgramMessage(key, kavlen::kRelayProtocolUdp, std::string(300, 'u'));
  auto phone = [&](std::uint8_t kind, const std::string& payload) {
    const std::vector<std::uint8_t> m =
        kavlen::EncodePhoneMessage(key, kind, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                   static_cast<std::uint32_t>(payload.size()));
    return std::string(m.begin(), m.end());
  };
  // Connected, data, a grant, closed: four.
  const std::string from_phone =
      phone(kavlen::RelayConnected, "") + phone(kavlen::RelayTcpData, "world") +
      phone(kavlen::RelayGrant, std::string(4, '\0')) + phone(kavlen::RelayClosed, "");
  struct Case {
    RelayCounter::Direction direction;
    const std::string& stream;
    int messages;
  };
  for (const Case& c : {Case{RelayCounter::Direction::kFromProgram, from_program, 5},
                        Case{RelayCounter::Direction::kFromPhone, from_phone, 4}}) {
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      RelayCounter counter(c.direction);
      const int first = counter.Feed(std::string_view(c.stream).substr(0, cut));
      const int second = counter.Feed(std::string_view(c.stream).substr(cut));
      EXPECT_EQ(first + second, c.messages) << "cut at " << cut;
    }
  }
}

TEST(RelayCounterTest, AHeaderThatAnnouncesNoMessageStopsTheCount) {
  const kavlen::RelayKey key = kavlen::RelayKey::FromHostOrder(0x7F000001, 80, 777);
  RelayCounter counter(RelayCounter::Direction::kFromProgram);
  EXPECT_EQ(counter.Feed(testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "a")), 1);
  EXPECT_EQ(counter.Feed(testing::ProgramMessage(key, 1, "")), 0);  // protocol 1: no message
  EXPECT_EQ(counter.Feed(testing::ProgramMessage(key, kavlen::kRelayProtocolTcp, "b")), 0);
}

}  // namespace
}  // namespace phonelab
