// Throughput mode against the default: the SYN+ACK's segment size, and queued delivery that
// follows the host's window and is woken by the host's acknowledgements instead of a clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/host_queue.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "android/relay/outbound_relay.h"
#include "android/relay/relay_mode.h"
#include "base/event.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

// Bytes [from, to) of `bytes`.
relay_test::Bytes Part(const relay_test::Bytes& bytes, std::size_t from, std::size_t to) {
  return relay_test::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                           bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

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
      {"throughput, scale offered", true, 7, {2, 4, 0x05, 0xB4, 1, 3, 3, 2}},
  };
  const RelayKey key = DefaultKey();
  const Bytes payload = Filled(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetThroughputMode(c.throughput);
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    PutRow(key, {1000, 0, ConnOpening, 0, 0});
    relay_test::SetWindowScale(key, c.host_shift);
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
// is 12,800 bytes, and a 10,000-byte message goes at once; of the next, what is left of them.
TEST_F(ThroughputModeTest, AScaledWindowCountsInTheHostsUnits) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 0});
  relay_test::SetWindowScale(key, 7);
  HostAcks(1, 100);
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(10000))));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, Filled(10000));
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(3000))));
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 10001u);
  EXPECT_EQ(delivered[0].payload.size(), 2800u) << "10,001 + 3,000 is past 1 + 12,800";
  EXPECT_EQ(delivered[0].flags, kTcpAck) << "the message goes on: no PSH yet";
}

// A host with a window of megabytes still has at most kMaxBytesInFlightToHost in flight.
TEST_F(ThroughputModeTest, AHugeScaledWindowIsCappedInFlight) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 0});
  relay_test::SetWindowScale(key, 7);
  HostAcks(1, 0xFFFF);  // 8 MiB
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(60000))));
  }
  std::size_t in_flight = 0;
  for (const auto& d : TakeDelivered()) in_flight += d.payload.size();
  EXPECT_EQ(in_flight, kMaxBytesInFlightToHost) << "of 300,000 bytes, 256 KiB are in flight";
}

// The host shows a window of 3000 bytes, well below the handshake's and below 5000: the
// default mode would queue for good and wait for a larger window; throughput mode sends what
// fits (a message up to the window's edge), holds the rest in memory, and sends it as the
// host's acknowledgement makes room, on the thread that read the acknowledgement: no worker,
// no clock.
TEST_F(ThroughputModeTest, DeliveryFollowsTheHostsWindowAndGoesOnItsAcknowledgements) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 3000});  // room for bytes 1 ... 3000
  const std::uint64_t started = DeliveryWorkersStarted();

  for (std::uint8_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1400, i))));
  }
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u) << "two messages fit the window, and 200 bytes of the third";
  EXPECT_EQ(delivered[1].sequence, 1401u);
  EXPECT_EQ(delivered[2].sequence, 2801u);
  EXPECT_EQ(delivered[2].payload, Part(Filled(1400, 3), 0, 200));
  EXPECT_EQ(delivered[2].flags, kTcpAck);
  EXPECT_EQ(LinkQueuedBytes(), 4200u) << "sent or not, nothing is dropped before the host has it";
  ConnectionRow row;
  ASSERT_EQ(GetConnection(key, &row), 1);
  EXPECT_NE(row.initial_window, 0) << "throughput mode never turns queued for good";
  EXPECT_EQ(CountBufferedMessages(key), 0) << "TcpBuffer is not used";

  HostAcks(1401, 3000);  // the edge moves to 4401: the rest of the third message fits now
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 3001u);
  EXPECT_EQ(delivered[0].flags, kPshAck);
  EXPECT_EQ(delivered[0].acknowledgement, 1001u);
  EXPECT_EQ(delivered[0].payload, Part(Filled(1400, 3), 200, 1400));
  EXPECT_EQ(LinkQueuedBytes(), 2800u);

  HostAcks(4201, 3000);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(100, 4))));
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 4201u);
  EXPECT_EQ(DeliveryWorkersStarted(), started);
}

// The relay receive loop hands a WRTE's messages over together: a connection's consecutive
// data reaches the host as one segment, as far as the host's window reaches.
TEST_F(ThroughputModeTest, AWrtesMessagesReachTheHostAsOneSegment) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 5000});  // room for bytes 1 ... 5000
  Bytes wrte, joined;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    Bytes m = PhoneMessageBytes(key, RelayTcpData, Filled(1460, i));
    wrte.insert(wrte.end(), m.begin(), m.end());
    if (i <= 3) joined.insert(joined.end(), m.begin() + 13, m.end());
  }
  phone_->QueueWrte(wrte);
  phone_->QueueClse();
  RelayReceiveLoop();
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].sequence, 1u);
  EXPECT_EQ(delivered[0].flags, kPshAck);
  EXPECT_EQ(delivered[0].payload, joined) << "three messages fit the window, the fourth does not";
  EXPECT_TRUE(delivered[0].checksums_ok);
  EXPECT_TRUE(delivered[0].lengths_ok);
  EXPECT_EQ(delivered[1].sequence, 4381u) << "then the fourth up to the window's edge";
  EXPECT_EQ(delivered[1].payload.size(), 620u);
  // The stream ended: the phone forgot the connection, and the host hears of it at the first
  // byte it lacks.
  EXPECT_EQ(delivered[2].flags, kTcpRst | kTcpAck);
  EXPECT_EQ(delivered[2].sequence, 5001u);
}

// The phone closes while data waits for the host's window: the data goes first, then the
// FIN+ACK, as soon as the host makes room; the row is closed when the FIN goes out, and the
// connection's record stays until the host has acknowledged it.
TEST_F(ThroughputModeTest, ACloseBehindQueuedDataWaitsForTheWindowToo) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 1000});
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1400))));
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayClosed)));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u) << "what fits the window, and no FIN past the rest";
  EXPECT_EQ(delivered[0].payload.size(), 1000u);
  EXPECT_EQ(GetConnectionState(key), ConnDraining);
  HostAcks(1, 2000);
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, Part(Filled(1400), 1000, 1400));
  EXPECT_EQ(delivered[1].flags, kTcpFin | kTcpAck);
  EXPECT_EQ(delivered[1].sequence, 1401u);
  EXPECT_EQ(GetConnectionState(key), ConnClosed) << "the FIN went out";
  HostAcks(1401, 2000);
  EXPECT_NE(FindConnection(key), nullptr) << "the FIN is not acknowledged yet";
  HostAcks(1402, 2000);
  EXPECT_EQ(FindConnection(key), nullptr);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// A host that loses segments. Five 1000-byte segments go out (bytes 1 ... 5000); the host
// answers as Linux does: an acknowledgement for each segment it gets, repeating the first byte
// it lacks while a hole stays open.
class HostLosesSegments : public ThroughputModeTest {
 protected:
  const RelayKey key = DefaultKey();
  void SetUp() override {
    ThroughputModeTest::SetUp();
    SetThroughputMode(true);
    PutRow(key, {1001, 1, ConnEstablished, 64240, 60000});
    for (std::uint8_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1000, i))));
    }
    ASSERT_EQ(TakeDelivered().size(), 5u);
    retransmitted_ = HostQueueRetransmissions();
  }
  // The segments delivered since the last look, as (sequence, first payload byte).
  std::vector<std::pair<std::uint32_t, std::uint8_t>> Sent() {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> sent;
    for (const auto& d : TakeDelivered()) {
      sent.emplace_back(d.sequence, d.payload.empty() ? 0 : d.payload[0]);
    }
    return sent;
  }
  using Sends = std::vector<std::pair<std::uint32_t, std::uint8_t>>;
  std::uint64_t retransmitted_ = 0;
};

TEST_F(HostLosesSegments, ThreeDuplicateAcknowledgementsSendTheLostSegmentAgainAtOnce) {
  HostAcks(1001, 60000);  // segment 1
  HostAcks(1001, 60000);  // segment 3: a hole at 1001
  HostAcks(1001, 60000);  // segment 4
  EXPECT_EQ(Sent(), Sends{}) << "two duplicates may be reordering";
  HostAcks(1001, 60000);  // segment 5: the third duplicate
  EXPECT_EQ(Sent(), (Sends{{1001, 2}}));
  HostAcks(1001, 60000);
  EXPECT_EQ(Sent(), Sends{}) << "sent once for the loss, not again for each duplicate";
  HostAcks(5001, 60000);  // the hole is filled: the host has everything
  EXPECT_EQ(LinkQueuedBytes(), 0u);
  EXPECT_EQ(HostQueueRetransmissions(), retransmitted_ + 1);
}

// Two holes in one window: the acknowledgement that fills the first stops short of what was
// sent, and the second lost segment goes at once, without waiting for three more duplicates.
TEST_F(HostLosesSegments, APartialAcknowledgementSendsTheNextHoleAgain) {
  for (int i = 0; i < 4; ++i) HostAcks(1001, 60000);  // 1, then 3 and 5 with 2 and 4 lost
  EXPECT_EQ(Sent(), (Sends{{1001, 2}}));
  HostAcks(3001, 60000);  // segment 2 filled the first hole; 4 is still missing
  EXPECT_EQ(Sent(), (Sends{{3001, 4}}));
  HostAcks(5001, 60000);
  EXPECT_EQ(Sent(), Sends{});
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// Duplicates that show a different window, or carry the host's own data, are no sign of loss.
TEST_F(HostLosesSegments, OnlyPureRepeatsCountAsDuplicates) {
  HostAcks(1001, 60000);
  HostAcks(1001, 61000);
  HostAcks(1001, 62000);
  HostAcks(1001, 63000);
  EXPECT_EQ(Sent(), Sends{});
  HostSegment s;
  s.sequence = 1001;
  s.acknowledgement = 1001;
  s.flags = kPshAck;
  s.window = 63000;
  for (int i = 0; i < 3; ++i) {
    s.payload = Filled(10, static_cast<std::uint8_t>(i));
    Bytes packet = relay_test::HostTcp(s);
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    s.sequence += 10;
  }
  for (const auto& d : TakeDelivered()) EXPECT_TRUE(d.payload.empty()) << d.sequence;
  EXPECT_EQ(HostQueueRetransmissions(), retransmitted_);
}

// The last segment is lost and the host says nothing more: only the timer notices, and sends
// everything from the host's acknowledgement on again.
TEST_F(HostLosesSegments, ATimeoutSendsAgainFromTheHostsAcknowledgement) {
  HostAcks(4001, 60000);  // segments 1 to 4; segment 5 lost
  EXPECT_EQ(Sent(), Sends{});
  ASSERT_TRUE(WaitDelivered(6));
  EXPECT_EQ(Sent(), (Sends{{4001, 5}}));
  HostAcks(5001, 60000);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// The phone's close behind a lost segment: the timer sends the data and the FIN again, and
// the close completes once the host has both.
TEST_F(HostLosesSegments, AFinBehindALostSegmentIsSentAgainWithIt) {
  ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayClosed)));
  auto fin = TakeDelivered();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].flags, kTcpFin | kTcpAck);
  EXPECT_EQ(fin[0].sequence, 5001u);
  HostAcks(4001, 60000);  // segment 5 lost; the FIN beyond it is held by the host
  ASSERT_TRUE(WaitDelivered(8));
  auto again = TakeDelivered();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].sequence, 4001u);
  EXPECT_EQ(again[0].payload, Filled(1000, 5));
  EXPECT_EQ(again[1].flags, kTcpFin | kTcpAck);
  EXPECT_EQ(GetConnectionState(key), ConnClosed) << "closed since the FIN first went out";
  EXPECT_NE(FindConnection(key), nullptr) << "and kept until the host has everything";
  HostAcks(5002, 60000);
  EXPECT_EQ(FindConnection(key), nullptr);
}

// The adapter loses a packet whole: after three duplicates, the messages that went out in one
// packet go again in one packet, and nothing sent after them.
TEST_F(ThroughputModeTest, ALostPacketOfSeveralMessagesIsSentAgainWhole) {
  SetThroughputMode(true);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 64240, 1000});  // room for the first message only
  for (std::uint8_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1000, i))));
  }
  HostAcks(1, 60000);  // room now: messages 2 to 4 go together
  for (std::uint8_t i = 5; i <= 7; ++i) {
    ASSERT_TRUE(Phone(PhoneMessageBytes(key, RelayTcpData, Filled(1000, i))));
  }
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 5u);
  EXPECT_EQ(delivered[1].sequence, 1001u);
  EXPECT_EQ(delivered[1].payload.size(), 3000u);
  for (int i = 0; i < 4; ++i) HostAcks(1001, 60000);  // 1; then 5, 6, 7 with 2 to 4 lost
  auto again = TakeDelivered();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].sequence, 1001u);
  EXPECT_EQ(again[0].payload, delivered[1].payload);
  HostAcks(7001, 60000);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// A burst of the host's data: throughput mode acknowledges it and writes it to the phone when
// the pump has no packet waiting (one acknowledgement, one WRTE), or every kAcksHeldBack
// segments; the default mode does both for every segment.
TEST_F(ThroughputModeTest, ABurstOfHostDataIsAcknowledgedAndRelayedAtItsEnd) {
  const RelayKey key = DefaultKey();
  AndroidDevice.MaxPayload = 256 * 1024;
  for (bool throughput : {false, true}) {
    SCOPED_TRACE(throughput ? "throughput" : "default");
    SetThroughputMode(throughput);
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    PutRow(key, {1001, 1, ConnEstablished, 64240, 64240});
    TakeDelivered();
    const std::size_t wrtes = phone_->RelayMessages().size();
    HostSegment s;
    s.sequence = 1001;
    s.acknowledgement = 1;
    s.flags = kPshAck;
    Bytes expected;
    auto send = [&](std::uint8_t seed) {
      s.payload = Filled(100, seed);
      Bytes packet = relay_test::HostTcp(s);
      RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
      Bytes m = relay_test::ProgramMessage(key, kProtocolTcp, s.payload);
      expected.insert(expected.end(), m.begin(), m.end());
      s.sequence += 100;
    };
    for (std::uint8_t i = 0; i < 3; ++i) send(i);
    auto acks = TakeDelivered();
    auto written = phone_->RelayMessages();
    if (!throughput) {
      ASSERT_EQ(acks.size(), 3u);
      EXPECT_EQ(acks[2].acknowledgement, 1301u);
      EXPECT_EQ(written.size(), wrtes + 3);
      continue;
    }
    EXPECT_TRUE(acks.empty());
    EXPECT_EQ(written.size(), wrtes);
    RelayOutboundIdle();
    acks = TakeDelivered();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].flags, kTcpAck);
    EXPECT_EQ(acks[0].acknowledgement, 1301u);
    written = phone_->RelayMessages();
    ASSERT_EQ(written.size(), wrtes + 1);
    EXPECT_EQ(written.back(), expected) << "three messages in one WRTE";

    // A long burst is still acknowledged every kAcksHeldBack segments.
    for (std::uint32_t i = 0; i < kAcksHeldBack; ++i) send(static_cast<std::uint8_t>(i));
    acks = TakeDelivered();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].acknowledgement, s.sequence);
    RelayOutboundIdle();
    EXPECT_TRUE(TakeDelivered().empty()) << "nothing left to acknowledge";
  }
  AndroidDevice.MaxPayload = 0;
}

// The host resets the connection: what it had not acknowledged is dropped with it.
TEST_F(HostLosesSegments, AResetDropsTheQueue) {
  HostSegment s;
  s.sequence = 1001;
  s.flags = kTcpRst;
  Bytes packet = relay_test::HostTcp(s);
  RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  EXPECT_EQ(LinkQueuedBytes(), 0u);
  EXPECT_EQ(relay_test::QueuedFor(key), 0u);
}

}  // namespace
}  // namespace kavlen
