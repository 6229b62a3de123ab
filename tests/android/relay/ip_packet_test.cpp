#include "android/relay/ip_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "adapter/adapter.h"
#include "android/relay/packet_synthesis.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

using relay_test::Bytes;
using relay_test::ChecksumVerifies;
using relay_test::Decode;
using relay_test::PseudoSum;

TEST(IpPacketTest, HeaderFromOneTwoThreeFourHasTheKnownBytes) {
  std::uint8_t b[20];
  std::uint8_t* end = BuildIpHeader(b, kProtocolTcp, 0x01020304, AdapterHostAddress);
  SetIpTotalLength(b, 40);
  std::uint16_t checksum = SetIpChecksum(b);
  EXPECT_EQ(end, b + 20);
  EXPECT_EQ(checksum, 0x5cbe);
  const Bytes expected = {
      0x45, 0x00,              // version 4, 5 words; type of service
      0x00, 0x28,              // total length 40
      0x00, 0x00,              // identification
      0x40, 0x00,              // don't fragment
      0x40, 0x06,              // TTL 64, TCP
      0x5c, 0xbe,              // header checksum
      0x01, 0x02, 0x03, 0x04,  // source
      0xc0, 0xa8, 0x19, 0x64,  // 192.168.25.100
  };
  EXPECT_EQ(Bytes(b, b + 20), expected);
}

TEST(IpPacketTest, TcpHeaderFieldsAreInNetworkOrder) {
  std::uint8_t b[20];
  BuildTcpHeader(b, 80, 777, 0x01020304, 0xA0B0C0D0, kTcpPsh | kTcpAck);
  const Bytes expected = {
      0x00, 0x50, 0x03, 0x09,  // ports 80 -> 777
      0x01, 0x02, 0x03, 0x04,  // sequence
      0xA0, 0xB0, 0xC0, 0xD0,  // acknowledgement
      0x50, 0x18,              // 5 words; PSH+ACK
      0xFF, 0xFF,              // window 65535
      0x00, 0x00, 0x00, 0x00,  // checksum (not set yet), urgent pointer
  };
  EXPECT_EQ(Bytes(b, b + 20), expected);
}

// Built packets must verify at a receiver that checks them by RFC 1071, whatever the
// header values, for odd and even payloads and at odd buffer positions.
TEST(IpPacketTest, RandomSegmentsAndDatagramsVerifyAtTheReceiver) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::uint32_t> any;
  Bytes storage(1 + 40 + 1501 + 16);
  for (int round = 0; round < 400; ++round) {
    const std::size_t offset = round % 2;  // odd and even positions in the buffer
    const std::uint32_t source = any(random);
    const std::uint32_t payload_length = any(random) % 1502;
    Bytes payload(payload_length);
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(any(random));
    std::uint8_t* at = storage.data() + offset;

    std::uint32_t length;
    std::uint8_t protocol;
    if (round % 3 == 0) {
      protocol = kProtocolUdp;
      auto sport = static_cast<std::uint16_t>(any(random));
      auto dport = static_cast<std::uint16_t>(any(random));
      length = BuildUdpDatagram(at, source, sport, dport, payload.data(), payload_length);
    } else {
      protocol = kProtocolTcp;
      length =
          BuildTcpSegment(at, source, static_cast<std::uint16_t>(any(random)),
                          static_cast<std::uint16_t>(any(random)), any(random), any(random),
                          static_cast<std::uint8_t>(any(random)), payload.data(), payload_length);
    }
    Bytes packet(at, at + length);
    ASSERT_TRUE(ChecksumVerifies(packet.data(), 20)) << "round " << round;
    ASSERT_TRUE(ChecksumVerifies(
        packet.data() + 20, length - 20,
        PseudoSum(source, AdapterHostAddress, protocol, static_cast<std::uint16_t>(length - 20))))
        << "round " << round << " payload " << payload_length;
    relay_test::Delivered d = Decode(packet);
    EXPECT_TRUE(d.lengths_ok);
    EXPECT_EQ(d.payload, payload);
    EXPECT_EQ(d.destination, AdapterHostAddress);
  }
}

// The sum taken eight bytes at a time must equal the word-by-word sum of RFC 1071 for any
// length and alignment, summed in one run or in pieces, up to runs of 64 KiB of 0xFF whose
// carries are the most there can be.
TEST(IpPacketTest, ChecksumSumsAsWordByWordInOneRunOrInPieces) {
  auto reference = [](const std::uint8_t* data, std::size_t length) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < length; i += 2)
      sum += static_cast<std::uint32_t>(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::uint32_t> any;
  Bytes storage(65536 + 8);
  for (int round = 0; round < 300; ++round) {
    const std::size_t offset = round % 8;
    const std::size_t length = round < 4 ? 65535 + round % 2 : any(random) % 3000;
    for (std::size_t i = 0; i < length; ++i)
      storage[offset + i] = round < 2 ? 0xFF : static_cast<std::uint8_t>(any(random));
    const std::uint8_t* data = storage.data() + offset;
    const std::uint16_t expected = reference(data, length);
    ASSERT_EQ(ChecksumFinish(ChecksumAdd(0, data, length)), expected) << "round " << round;
    // In two pieces split at an even place, the first summed into the second's start.
    const std::size_t split = std::min(length, (any(random) % (length + 1)) & ~std::size_t{1});
    const std::uint32_t first = ChecksumAdd(0, data, split);
    ASSERT_EQ(ChecksumFinish(ChecksumAdd(first, data + split, length - split)), expected)
        << "round " << round << " split " << split;
  }
}

TEST(IpPacketTest, OddPayloadIsPaddedInTheSumButNotInThePacket) {
  Bytes buffer(28 + 3 + 4, 0xAA);
  const Bytes payload = {0x12, 0x34, 0x56};
  std::uint32_t length = BuildUdpDatagram(buffer.data(), 0x0A000001, 0x3500, 0x1027, payload.data(),
                                          static_cast<std::uint32_t>(3));
  ASSERT_EQ(length, 31u);
  EXPECT_EQ(buffer[31], 0xAA) << "the pad byte must not be written";
  EXPECT_TRUE(
      ChecksumVerifies(buffer.data() + 20, 11, PseudoSum(0x0A000001, AdapterHostAddress, 17, 11)));
}

TEST(IpPacketTest, UdpChecksumThatComputesToZeroIsSentAsAllOnes) {
  // Two payload bytes are chosen so that the one's complement sum is 0xFFFF, which makes the
  // computed checksum 0: UDP must then carry 0xFFFF, since 0 means "no checksum".
  const std::uint32_t source = 0x0A000001;
  Bytes payload = {0x01, 0x02, 0x00, 0x00};
  std::uint16_t udp_length = 8 + 4;
  std::uint32_t sum = PseudoSum(source, AdapterHostAddress, 17, udp_length);
  sum += 0x1111 + 0x2222;  // the two ports below, in host order
  sum += udp_length;       // the UDP length field
  sum += 0x0102;           // the first payload word
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t fill = static_cast<std::uint16_t>(0xFFFF - sum);
  payload[2] = static_cast<std::uint8_t>(fill >> 8);
  payload[3] = static_cast<std::uint8_t>(fill);

  std::uint8_t packet[32];
  std::uint16_t sport = 0, dport = 0;
  std::memcpy(&sport, "\x11\x11", 2);
  std::memcpy(&dport, "\x22\x22", 2);
  BuildUdpDatagram(packet, source, sport, dport, payload.data(), 4);
  EXPECT_EQ(packet[26], 0xFF);
  EXPECT_EQ(packet[27], 0xFF);
  EXPECT_TRUE(ChecksumVerifies(packet + 20, 12, PseudoSum(source, AdapterHostAddress, 17, 12)));
}

TEST(IpPacketTest, TcpChecksumOfZeroStaysZero) {
  // The same construction for TCP: a computed 0 is stored as 0.
  const std::uint32_t source = 0x0A000001;
  std::uint8_t packet[44];
  Bytes payload = {0, 0, 0, 0};
  BuildTcpSegment(packet, source, 1, 2, 3, 4, kTcpAck, payload.data(), 4);
  // Adjust the payload so the transport sum becomes 0xFFFF, then rebuild.
  std::uint32_t sum = PseudoSum(source, AdapterHostAddress, 6, 24);
  packet[36] = packet[37] = 0;  // checksum field out of the sum
  for (int i = 20; i < 44; i += 2) sum += packet[i] << 8 | packet[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t fill = static_cast<std::uint16_t>(0xFFFF - sum);
  payload[0] = static_cast<std::uint8_t>(fill >> 8);
  payload[1] = static_cast<std::uint8_t>(fill);
  BuildTcpSegment(packet, source, 1, 2, 3, 4, kTcpAck, payload.data(), 4);
  EXPECT_EQ(packet[36], 0);
  EXPECT_EQ(packet[37], 0);
}

struct HostPacketCase {
  const char* name;
  Bytes packet;
  HostPacketCheck expected;
  std::uint32_t payload_length;
};

Bytes TcpPacket(std::uint8_t ihl, std::uint8_t data_offset, std::size_t size) {
  Bytes p(size, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  p[9] = 6;
  std::size_t h = ihl * 4u;
  if (h + 12 < size) p[h + 12] = static_cast<std::uint8_t>(data_offset << 4);
  return p;
}

Bytes UdpPacket(std::size_t size) {
  Bytes p(size, 0);
  p[0] = 0x45;
  p[9] = 17;
  return p;
}

TEST(IpPacketTest, HostPacketsAreCheckedBeforeAnyFieldIsRead) {
  Bytes icmp(28, 0);
  icmp[0] = 0x45;
  icmp[9] = 1;
  Bytes ipv6(40 + 20, 0);
  ipv6[0] = 0x60;
  ipv6[9] = 6;  // where IPv4 keeps the protocol, IPv6 has part of its source address
  const HostPacketCase cases[] = {
      {"IPv6 is not relayed", ipv6, HostPacketCheck::kOther, 0},
      {"plain TCP", TcpPacket(5, 5, 40 + 10), HostPacketCheck::kTcp, 10},
      {"TCP with options", TcpPacket(5, 8, 52 + 3), HostPacketCheck::kTcp, 3},
      {"IPv4 options", TcpPacket(6, 5, 44), HostPacketCheck::kTcp, 0},
      {"UDP", UdpPacket(28 + 5), HostPacketCheck::kUdp, 5},
      {"UDP header only", UdpPacket(28), HostPacketCheck::kUdp, 0},
      {"ICMP", icmp, HostPacketCheck::kOther, 0},
      {"shorter than an IPv4 header", Bytes{0x45, 0, 0, 10, 0, 0, 0, 0, 0, 6},
       HostPacketCheck::kMalformed, 0},
      {"IPv4 header claims more than the packet", TcpPacket(15, 5, 40), HostPacketCheck::kMalformed,
       0},
      {"IPv4 header below its minimum", TcpPacket(4, 5, 40), HostPacketCheck::kMalformed, 0},
      {"TCP header cut short", TcpPacket(5, 5, 39), HostPacketCheck::kMalformed, 0},
      {"TCP header claims more than the packet", TcpPacket(5, 15, 40 + 20),
       HostPacketCheck::kMalformed, 0},
      {"TCP header below its minimum", TcpPacket(5, 4, 40), HostPacketCheck::kMalformed, 0},
      {"UDP header cut short", UdpPacket(27), HostPacketCheck::kMalformed, 0},
  };
  for (const HostPacketCase& c : cases) {
    // An exact-size heap copy, so a read past the end is caught by the sanitizer.
    auto data = std::make_unique<std::uint8_t[]>(c.packet.size());
    std::copy(c.packet.begin(), c.packet.end(), data.get());
    HostPacket view;
    HostPacketCheck got =
        ParseHostPacket(data.get(), static_cast<std::uint32_t>(c.packet.size()), &view);
    EXPECT_EQ(got, c.expected) << c.name;
    if (got == HostPacketCheck::kTcp || got == HostPacketCheck::kUdp) {
      EXPECT_EQ(view.payload_length(), c.payload_length) << c.name;
    }
  }
}

// --- Delivery to the host ---------------------------------------------------------------

class DeliveryTest : public relay_test::RelayFixture {};

TEST_F(DeliveryTest, ControlSegmentPutsSequenceBeforeAcknowledgement) {
  SendTcpControlSegment(0xCB007105, 80, 777, /*acknowledgement=*/0x11223344,
                        /*sequence=*/0x55667788, kTcpAck);
  auto packets = adapter_.TakeDelivered();
  ASSERT_EQ(packets.size(), 1u);
  const Bytes& p = packets[0];
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 28), (Bytes{0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(Bytes(p.begin() + 28, p.begin() + 32), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_TRUE(Decode(p).checksums_ok);
  EXPECT_EQ(PacketsReceived.load(), 0u) << "acknowledgements are not counted";
}

struct ToInsideCase {
  const char* name;
  int fail_error;   // the adapter fails every write with this
  bool stop_first;  // StopEvent is signalled before the write
  bool expected;
  bool counted;       // the host took the packet
  const char* trace;  // expected on standard output
};

TEST_F(DeliveryTest, ToInsideDeliversCountsAndReportsFailures) {
  // A failed call's trace carries the byte count it reported (0 here), not its error code.
  const ToInsideCase cases[] = {
      {"delivered", 0, false, true, true, ""},
      {"stop signalled", 0, true, false, true, "Cancel event was detected\r\n"},
      {"device call failed", 5, false, false, false,
       "ToInside ... The Device IO Control Failed. (0)\r\n"},
  };
  for (const ToInsideCase& c : cases) {
    ResetProcessState();
    adapter_.FailWrites(c.fail_error);
    if (c.stop_first) StopEvent().Set();
    std::uint8_t packet[40];
    BuildTcpSegment(packet, 1, 2, 3, 4, 5, kTcpAck, nullptr, 0);
    testing::internal::CaptureStdout();
    bool delivered = ToInside(packet, sizeof packet);
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(delivered, c.expected) << c.name;
    EXPECT_EQ(trace, c.trace) << c.name;
    EXPECT_EQ(PacketsReceived.load(), c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(BytesReceived.load(), c.counted ? 40.0f : 0.0f) << c.name;
  }
  adapter_.FailWrites(0);
}

TEST_F(DeliveryTest, ToInsideWaitsForAPendingWriteAndGivesUpOnStop) {
  std::uint8_t packet[40];
  BuildTcpSegment(packet, 1, 2, 3, 4, 5, kTcpAck, nullptr, 0);

  // Released from another thread, before or while the write is pending: delivered either way.
  adapter_.HoldWrites(true);
  std::thread release([this] { adapter_.ReleaseWrites(); });
  EXPECT_TRUE(ToInside(packet, sizeof packet));
  release.join();
  EXPECT_EQ(PacketsReceived.load(), 1u);

  // Held until the stop: the wait ends on StopEvent, nothing is counted.
  adapter_.HoldWrites(true);
  std::thread stop([] { StopEvent().Set(); });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ToInside(packet, sizeof packet));
  stop.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ToInside ... Error writing to the driver.\r\n");
  EXPECT_EQ(PacketsReceived.load(), 1u);
  adapter_.ReleaseWrites();
}

}  // namespace
}  // namespace kavlen
