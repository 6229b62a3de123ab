// Throughput mode against the default: the SYN+ACK's segment size, and queued delivery that
// follows the host's window and is woken by the host's acknowledgements instead of a clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "android/connection_store.h"
#include "android/delivery_worker.h"
#include "android/inbound_relay.h"
#include "android/ip_packet.h"
#include "android/outbound_relay.h"
#include "android/relay_mode.h"
#include "base/event.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

using relay_test::Bytes;
using relay_test::DefaultKey;
using relay_test::Filled;
using relay_test::HostSegment;
using relay_test::PhoneMessageBytes;
using relay_test::PutRow;

constexpr std::uint8_t kSynAck = kTcpSyn | kTcpAck, kPshAck = kTcpPsh | kTcpAck;

class ThroughputModeTest : public relay_test::RelayFixture {
 protected:
  bool Phone(const Bytes& message) {
    return HandleRelayMessage(message.data(), static_cast<std::uint32_t>(message.size()));
  }
  // The host acknowledges up to `acknowledgement` and shows `window`.
  void HostAcks(std::uint32_t acknowledgement, std::uint16_t window) {
    HostSegment s;
    s.sequence = 1001;
    s.acknowledgement = acknowledgement;
    s.flags = kTcpAck;
    s.window = window;
    Bytes packet = relay_test::HostTcp(s);
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
};

TEST_F(ThroughputModeTest, SynAckCarriesTheSegmentSizeAndWindowScaleOnlyInThroughputMode) {
  struct Case {
    const char* name;
    bool throughput;
    int host_shift;  // the window scale the host's SYN offered; -1 none
    Bytes options;
  };
  // The memory adapter names no MTU: 1500 is taken, so the segment size is 1460 (0x05B4).
  const Case cases[] = {
      {"default mode", false, 7, {}},
      {"throughput, no scale offered", true, -1, {2, 4, 0x05, 0xB4}},
      {"throughput, scale offered", true, 7, {2, 4, 0x05, 0xB4, 1, 3, 3, 4}},
  };
  const RelayKey key = DefaultKey();
  const Bytes payload = Filled(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetThroughputMode(c.throughput);
    CloseConnectionStateStore();
    ASSERT_TRUE(OpenConnectionStateStore());
    PutRow(key, {1000, 0, ConnOpening, 0, 0});
    NoteHostWindowScale(key, c.host_shift);
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayConnected, payload)));
    auto delivered = TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].flags, kSynAck);
    EXPECT_EQ(delivered[0].sequence, 0u);
    EXPECT_EQ(delivered[0].acknowledgement, 1001u);
    EXPECT_EQ(delivered[0].window, 65535);
    EXPECT_EQ(delivered[0].tcp_options, c.options);
    EXPECT_EQ(delivered[0].payload, payload);
    EXPECT_TRUE(delivered[0].checksums_ok);
    EXPECT_TRUE(delivered[0].lengths_ok);
  }
}

// What the host's SYN offers: the window scale is taken from among other options, and only
// from a well-formed one.
TEST_F(ThroughputModeTest, WindowScaleOfferedBySyn) {
  struct Case {
    const char* name;
    Bytes options;  // a whole number of words
    int shift;
  };
  const Case cases[] = {
      {"none", {}, -1},
      {"as Linux sends it", {2, 4, 5, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, 7},
      {"behind padding", {1, 1, 1, 3, 3, 9, 0, 0}, 9},
      {"shift above 14 counts as 14", {3, 3, 15, 0}, 14},
      {"after the end of the options", {0, 3, 3, 7}, -1},
      {"wrong length", {3, 4, 7, 0}, -1},
      {"an option running past the header", {1, 1, 2, 9}, -1},
      {"an option of length 0", {8, 0, 3, 3, 7, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSegment s;
    s.flags = kTcpSyn;
    s.tcp_options_words = static_cast<std::uint8_t>(c.options.size() / 4);
    Bytes packet = relay_test::HostTcp(s);
    std::copy(c.options.begin(), c.options.end(), packet.begin() + 40);
    HostPacket view;
    ASSERT_EQ(ParseHostPacket(packet.data(), static_cast<std::uint32_t>(packet.size()), &view),
              HostPacketCheck::kTcp);
    EXPECT_EQ(TcpWindowScaleOffered(view), c.shift);
  }
}

// With a window scale in force, the host's window counts in its units: 100 with a shift of 7
// is 12,800 bytes, and a 10,000-byte message goes at once.
TEST_F(ThroughputModeTest, AScaledWindowCountsInTheHostsUnits) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 0});
  NoteHostWindowScale(key, 7);
  HostAcks(1, 100);
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(10000))));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, Filled(10000));
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(3000))));
  EXPECT_EQ(adapter_.delivered_total(), 1u) << "10,001 + 3,000 is past 1 + 12,800";
}

// A host with a window of megabytes still has at most kMaxBytesInFlightToHost in flight.
TEST_F(ThroughputModeTest, AHugeScaledWindowIsCappedInFlight) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 0});
  NoteHostWindowScale(key, 7);
  HostAcks(1, 0xFFFF);  // 8 MiB
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(60000))));
  }
  EXPECT_EQ(adapter_.delivered_total(), 4u) << "240,000 bytes fit under 256 KiB, 300,000 do not";
}

// The host shows a window of 3000 bytes, well below the handshake's and below 5000: the
// default mode would queue for good and wait for a larger window; throughput mode sends what
// fits, holds the rest until the host's acknowledgement makes room, then hands the connection
// back to direct delivery.
TEST_F(ThroughputModeTest, DeliveryFollowsTheHostsWindowAndWakesOnItsAcknowledgements) {
  SetThroughputMode(true);
  // The worker's wait has no useful bound here: only a wake-up can make it deliver in time.
  SetDeliveryWorkerLimits(0, 0, 600000);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 3000});  // room for bytes 1 ... 3000
  const std::uint64_t started = DeliveryWorkersStarted();

  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1400, i))));
  }
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u) << "two messages fit the window; the third waits";
  EXPECT_EQ(delivered[1].sequence, 1401u);
  EXPECT_EQ(DeliveryWorkersStarted(), started + 1);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(key, &row), 1);
  EXPECT_NE(row.initial_window, 0) << "throughput mode never turns queued for good";

  // With nothing to wake it, the worker does not poll.
  const std::uint64_t passes = DeliveryWorkerPasses();
  SleepMs(200);
  EXPECT_LE(DeliveryWorkerPasses(), passes + 1);
  EXPECT_EQ(adapter_.delivered_total(), 2u);

  HostAcks(1401, 3000);  // the edge moves to 4401: the third message fits now
  ASSERT_TRUE(WaitDelivered(3));
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 2801u);
  EXPECT_EQ(delivered[0].flags, kPshAck);
  EXPECT_EQ(delivered[0].payload, Filled(1400, 3));

  // The queue is empty: the worker hands the connection back, and what fits goes at once.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 10000 && DeliveryWorkerRunning(key); ++i) SleepMs(1);
    return !DeliveryWorkerRunning(key);
  }());
  HostAcks(4201, 3000);
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(100, 4))));
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 4201u);
  EXPECT_EQ(DeliveryWorkersStarted(), started + 1);
}

// The phone closes while data waits for the host's window: the data goes first, then the
// FIN+ACK, both as soon as the host makes room, without a poll in between.
TEST_F(ThroughputModeTest, ACloseBehindQueuedDataWaitsForTheWindowToo) {
  SetThroughputMode(true);
  SetDeliveryWorkerLimits(0, 600000, 600000);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 1000});
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1400))));
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayClosed)));
  EXPECT_EQ(adapter_.delivered_total(), 0u);
  HostAcks(1, 2000);
  ASSERT_TRUE(WaitDelivered(2));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, Filled(1400));
  EXPECT_EQ(delivered[1].flags, kTcpFin | kTcpAck);
  EXPECT_EQ(delivered[1].sequence, 1401u);
}

}  // namespace
}  // namespace kavlen
