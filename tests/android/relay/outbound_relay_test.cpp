/*
 * Feeds raw IPv4 packets, as the host would send them, to RelayOutboundPacket and checks what
 * comes of each. Most cases are rows of a table: Run rebuilds the relay state, puts in the
 * connection row the case starts from, hands over one packet, and compares the return value, the
 * messages to the phone, the segments back to the host, the stored row and the queue. The tests
 * after the tables drive the relay directly, because they need several packets in order, the
 * inbound side, or a look at the host's window. The connection store is shared by all cases, so a
 * case must start from a reopened state.
 */
#include "android/relay/outbound_relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "android/relay/connection_store.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {

namespace {

using relay_test::Bytes;
using relay_test::DefaultKey;
using relay_test::Filled;
using relay_test::HostSegment;
using relay_test::HostTcp;
using relay_test::ProgramMessage;
using relay_test::PutRow;
using relay_test::RelayCloseBytes;

// These have to be compile-time constants: an OR of two of them is an int, and brace
// initialisation of an 8-bit field, as in ToHost, accepts an int only when it is a constant that
// fits.
constexpr std::uint8_t kSyn = kTcpSyn, kAck = kTcpAck, kFin = kTcpFin, kRst = kTcpRst,
                       kPsh = kTcpPsh;

// A segment the program sent the host, as far as these cases look at it.
struct ToHost {
  std::uint32_t sequence;
  std::uint32_t acknowledgement;
  std::uint8_t flags;
  // Lets Run compare whole vectors of answers, so number and order of the segments count as well
  // as their fields.
  bool operator==(const ToHost&) const = default;
};

// Google Test finds this operator when it prints a mismatch. The flags go through int because an
// 8-bit value would otherwise be written as a character.
std::ostream& operator<<(std::ostream& os, const ToHost& s) {
  return os << "{seq " << s.sequence << " ack " << s.acknowledgement << " flags " << int(s.flags)
            << "}";
}

// Builds a host segment from what the cases vary. The ports stay at HostSegment's defaults, which
// belong to the connection of DefaultKey(), so a test that wants another connection has to change
// them on the result.
HostSegment Segment(std::uint8_t flags, std::uint32_t sequence, std::uint32_t ack,
                    Bytes payload = {}, std::uint16_t window = 64240) {
  HostSegment s;
  s.flags = flags;
  s.sequence = sequence;
  s.acknowledgement = ack;
  s.payload = std::move(payload);
  s.window = window;
  return s;
}

// In order: the next byte awaited from the host, the next sequence number toward the host, the
// state, the window from the handshake ACK, and the last window. A host SYN numbered 1000 uses up
// one number, so its first data byte is 1001; the program's own SYN took 0, so its data starts at
// 1.
const ConnectionRow kEstablished = {1001, 1, ConnEstablished, 64240, 64240};

// One packet with the state before it and everything it may cause. An empty vector is a claim too:
// nothing at all may have been sent that way.
struct OutboundCase {
  const char* name;
  std::optional<ConnectionRow> before;
  Bytes packet;
  // What RelayOutboundPacket must return: the payload bytes passed on, 0 for a SYN that opened a
  // connection, nullopt when no payload was taken. A close sent to the phone does not count, so a
  // FIN without data expects nullopt. ICMP is the odd one: its 60 bytes are counted though nothing
  // is sent.
  std::optional<std::uint32_t> count;
  // The messages caused by this packet alone, in order and byte for byte.
  std::vector<Bytes> to_phone;
  std::vector<ToHost> to_host;
  std::optional<ConnectionRow> after;  // nullopt: no row
  // Handed to PutRow with the row. It is needed where the host has received less than the row has
  // already numbered, which the row alone cannot express.
  std::optional<relay_test::HostView> host = std::nullopt;
  int queued_before = 0;  // messages waiting for the host before the packet
  int queued_after = 0;
};

// Holds the driver shared by the three table tests; the later tests use the fixture directly.
class OutboundRelayTest : public relay_test::RelayFixture {
 protected:
  // A failed ASSERT returns from this function only, so the loop in the test goes on with the next
  // case. SCOPED_TRACE puts the case's name on each failure.
  void Run(const OutboundCase& c) {
    SCOPED_TRACE(c.name);
    const RelayKey key = DefaultKey();
    // The cases share one key, so a row or queued message left by the case before would change the
    // result of this one.
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    if (c.before) PutRow(key, *c.before, c.host);
    for (int i = 0; i < c.queued_before; ++i) {
      // Each message carries 3 bytes, so message i starts at 1 + 3i: two of them start at 1 and 4
      // and follow each other without a gap.
      relay_test::QueueMessage(key, 1 + 3u * static_cast<std::uint32_t>(i),
                               relay_test::PhoneMessageBytes(key, RelayTcpData, {1, 2, 3}));
    }
    // The phone's record grows over the whole test and is not emptied between cases; the count
    // taken here marks where this packet's messages begin.
    std::size_t sent_before = phone_->RelayMessages().size();
    // Throws away segments written earlier, so that what is collected below answers this packet.
    adapter_.TakeDelivered();

    // The packet sits in an allocation of exactly its size, so no read past it goes unseen.
    Bytes packet = c.packet;
    EXPECT_EQ(RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size())),
              c.count);
    EXPECT_EQ(packet, c.packet) << "the packet is not changed";

    std::vector<Bytes> sent = phone_->RelayMessages();
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + sent_before, sent.end()), c.to_phone);
    std::vector<ToHost> to_host;
    // Checks here what every answer has in common: good checksums, the packet's addresses and
    // ports turned round (the host sent from 777 to 80, the answer goes from 80 to 777) and no
    // payload. ToHost can therefore keep to three numbers.
    for (const relay_test::Delivered& d : TakeDelivered()) {
      EXPECT_TRUE(d.checksums_ok);
      EXPECT_EQ(d.source, 0xCB007105u);
      EXPECT_EQ(d.destination, 0xC0A81964u);
      EXPECT_EQ(d.source_port, 80);
      EXPECT_EQ(d.destination_port, 777);
      EXPECT_TRUE(d.payload.empty());
      to_host.push_back({d.sequence, d.acknowledgement, d.flags});
    }
    EXPECT_EQ(to_host, c.to_host);
    ConnectionRow row;
    // GetConnection gives 1 when it filled the row and 0 when the key has none. The ASSERT below
    // stops the case before an unfilled row is compared.
    int got = GetConnection(key, &row);
    if (c.after) {
      ASSERT_EQ(got, 1);
      EXPECT_EQ(row, *c.after);
    } else {
      EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(CountBufferedMessages(key), c.queued_after);
  }
};

// Walks one connection through its states. The numbers follow from two rules: data moves the
// awaited number on by its length, and a FIN by one more. So 100 bytes at 1001 are acknowledged
// with 1101, and 100 bytes plus FIN at 1101 with 1202. A segment at 901 ends just before 1001 and
// is old; one at 2001 leaves a gap. Both get an ACK of 1001, and the row stays as it was.
TEST_F(OutboundRelayTest, TcpByStateAndFlags) {
  const RelayKey key = DefaultKey();
  const Bytes data = Filled(100);
  // A TCP message without payload is what asks the phone to open the connection.
  const Bytes open = ProgramMessage(key, 6, {});
  HostSegment with_options = Segment(kPsh | kAck, 1001, 1, data);
  // Three 32-bit words make the TCP header 32 bytes instead of 20. A relay that assumed 20 would
  // pass on 12 bytes of options ahead of the data.
  with_options.tcp_options_words = 3;

  // The window fields show which segments may change them: a SYN that opens sets both to 0, even
  // over the 9s of a closed row, and a data segment offering 1234 leaves both at 64240.
  const OutboundCase cases[] = {
      {"SYN for a new key opens the connection",
       std::nullopt,
       HostTcp(Segment(kSyn, 1000, 0)),
       0,
       {open},
       {},
       ConnectionRow{1000, 0, ConnOpening, 0, 0}},
      {"SYN again while opening is dropped",
       ConnectionRow{1000, 0, ConnOpening, 0, 0},
       HostTcp(Segment(kSyn, 1000, 0)),
       std::nullopt,
       {},
       {},
       ConnectionRow{1000, 0, ConnOpening, 0, 0}},
      {"SYN on an established key is dropped",
       kEstablished,
       HostTcp(Segment(kSyn, 7, 0)),
       std::nullopt,
       {},
       {},
       kEstablished},
      {"SYN on a closed key starts the connection over",
       ConnectionRow{0, 0, ConnClosed, 9, 9},
       HostTcp(Segment(kSyn, 5000, 0)),
       0,
       {open},
       {},
       ConnectionRow{5000, 0, ConnOpening, 0, 0}},
      {"ACK without a row is dropped",
       std::nullopt,
       HostTcp(Segment(kAck, 1, 1, data)),
       std::nullopt,
       {},
       {},
       std::nullopt},
      {"handshake ACK sets both windows",
       ConnectionRow{1001, 1, ConnEstablished, 0, 0},
       HostTcp(Segment(kAck, 1001, 1, {}, 64240)),
       std::nullopt,
       {},
       {},
       ConnectionRow{1001, 1, ConnEstablished, 64240, 64240}},
      {"later pure ACK sets only the last window",
       ConnectionRow{1001, 501, ConnEstablished, 64240, 64240},
       HostTcp(Segment(kAck, 1001, 501, {}, 3000)),
       std::nullopt,
       {},
       {},
       ConnectionRow{1001, 501, ConnEstablished, 64240, 3000}},
      {"data in sequence is acknowledged and relayed",
       kEstablished,
       HostTcp(Segment(kAck, 1001, 1, data, 1234)),
       100,
       {ProgramMessage(key, 6, data)},
       {{1, 1101, kAck}},
       ConnectionRow{1101, 1, ConnEstablished, 64240, 64240}},
      {"data while opening is taken too",
       ConnectionRow{1001, 0, ConnOpening, 0, 0},
       HostTcp(Segment(kPsh | kAck, 1001, 0, data)),
       100,
       {ProgramMessage(key, 6, data)},
       {{0, 1101, kAck}},
       ConnectionRow{1101, 0, ConnOpening, 0, 0}},
      {"retransmitted data is acknowledged again, not relayed",
       kEstablished,
       HostTcp(Segment(kAck, 901, 1, data)),
       std::nullopt,
       {},
       {{1, 1001, kAck}},
       kEstablished},
      {"data ahead of sequence is answered with what was taken",
       kEstablished,
       HostTcp(Segment(kPsh | kAck, 2001, 1, data)),
       std::nullopt,
       {},
       {{1, 1001, kAck}},
       kEstablished},
      {"empty PSH+ACK relays nothing",
       kEstablished,
       HostTcp(Segment(kPsh | kAck, 1001, 1)),
       std::nullopt,
       {},
       {},
       kEstablished},
      {"payload starts behind the TCP options",
       kEstablished,
       HostTcp(with_options),
       100,
       {ProgramMessage(key, 6, data)},
       {{1, 1101, kAck}},
       ConnectionRow{1101, 1, ConnEstablished, 64240, 64240}},
      {"FIN+ACK is acknowledged and closes on the phone",
       ConnectionRow{1101, 51, ConnEstablished, 64240, 64240},
       HostTcp(Segment(kFin | kAck, 1101, 51)),
       std::nullopt,
       {RelayCloseBytes(key)},
       {{51, 1102, kAck}},
       ConnectionRow{1102, 51, ConnEstablished, 64240, 64240}},
      {"FIN with data in sequence relays the data, then closes",
       ConnectionRow{1101, 51, ConnEstablished, 64240, 64240},
       HostTcp(Segment(kFin | kPsh | kAck, 1101, 51, data)),
       100,
       {ProgramMessage(key, 6, data), RelayCloseBytes(key)},
       {{51, 1202, kAck}},
       ConnectionRow{1202, 51, ConnEstablished, 64240, 64240}},
      {"FIN with data out of sequence is answered with what was taken",
       kEstablished,
       HostTcp(Segment(kFin | kAck, 900, 1, data)),
       std::nullopt,
       {},
       {{1, 1001, kAck}},
       kEstablished},
      // Two RelayCloses: a phone that took the first for a half close aborts on the second.
      {"RST+ACK only closes on the phone",
       kEstablished,
       HostTcp(Segment(kRst | kAck, 1001, 1)),
       std::nullopt,
       {RelayCloseBytes(key), RelayCloseBytes(key)},
       {},
       ConnectionRow{1001, 1, ConnReset, 64240, 64240}},
      {"other flags relay the payload and change nothing",
       kEstablished,
       HostTcp(Segment(kSyn | kAck, 55, 66, data)),
       100,
       {ProgramMessage(key, 6, data)},
       {},
       kEstablished},
      {"PSH alone relays its payload",
       kEstablished,
       HostTcp(Segment(kPsh, 1001, 0, data)),
       100,
       {ProgramMessage(key, 6, data)},
       {},
       kEstablished},
      {"anything but SYN on a closed row is dropped",
       ConnectionRow{0, 0, ConnClosed, 0, 0},
       HostTcp(Segment(kAck, 0, 0, data)),
       std::nullopt,
       {},
       {},
       ConnectionRow{0, 0, ConnClosed, 0, 0}},
  };
  for (const OutboundCase& c : cases) Run(c);
}

// What the host accepts while phone data is queued: AckNumber (50001) runs ahead of what the
// host has received (1), and a segment that starts past the host's window is discarded by
// it. Every answer must start at the first byte the host lacks; closes and repeats must not
// be counted twice; a connection the phone has forgotten takes no host data.
TEST_F(OutboundRelayTest, SegmentsTheHostAcceptsWhileDataIsQueued) {
  const RelayKey key = DefaultKey();
  const Bytes data = Filled(100);
  const relay_test::HostView lagging = {1, 1};
  // With 2000 as the last window and byte 1 the next one the host lacks, the host accepts 1 to
  // 2000. An answer numbered 50001 would fall outside that and be lost, which is why the answers
  // expected below carry sequence 1.
  const ConnectionRow queued = {1001, 50001, ConnEstablished, 0, 2000};
  // The FIN used up number 1001. When it comes again it lies behind the awaited 1002, so it is
  // acknowledged once more, but neither the row nor the phone hears of it a second time.
  const ConnectionRow fin_counted = {1002, 50001, ConnEstablished, 0, 2000};
  // The phone has closed while data for the host is still queued. The host's FIN is still counted
  // in this state, its data is refused, and nothing is sent to the phone.
  const ConnectionRow draining = {1001, 50001, ConnDraining, 0, 2000};
  // What a host's reset leaves of the row above: the numbers and windows stay, only the state
  // differs. Segments that arrive later find this state and cause nothing, so the phone is not
  // told twice.
  const ConnectionRow reset = {1001, 50001, ConnReset, 0, 2000};

  // Where a case ends with 2, 0, two messages wait before the packet and none may be left after
  // it. A draining row that gets closed has its numbers and first window at 0 but keeps the last
  // window of 2000.
  const OutboundCase cases[] = {
      {"data is acknowledged at the first byte the host lacks",
       queued,
       HostTcp(Segment(kAck, 1001, 1, data, 2000)),
       100,
       {ProgramMessage(key, 6, data)},
       {{1, 1101, kAck}},
       ConnectionRow{1101, 50001, ConnEstablished, 0, 2000},
       lagging},
      {"FIN+ACK is acknowledged there too, and closes on the phone",
       queued,
       HostTcp(Segment(kFin | kAck, 1001, 1)),
       std::nullopt,
       {RelayCloseBytes(key)},
       {{1, 1002, kAck}},
       fin_counted,
       lagging},
      {"a repeated FIN is acknowledged again, not counted again",
       fin_counted,
       HostTcp(Segment(kFin | kAck, 1001, 1)),
       std::nullopt,
       {},
       {{1, 1002, kAck}},
       fin_counted,
       lagging},
      // The phone has forgotten the key: as a closed socket does, the connection answers the
      // host's data with a reset, at the first byte the host lacks, and is closed.
      {"host data while the queue drains after the phone's close is refused with a reset",
       draining,
       HostTcp(Segment(kPsh | kAck, 1001, 1, data)),
       std::nullopt,
       {},
       {{1, 1001, kRst | kAck}},
       ConnectionRow{0, 0, ConnClosed, 0, 2000},
       lagging},
      {"odd flags with a payload while draining are not relayed",
       draining,
       HostTcp(Segment(kPsh, 1001, 1, data)),
       std::nullopt,
       {},
       {},
       draining,
       lagging},
      {"the host's FIN while draining is acknowledged; the phone already closed",
       draining,
       HostTcp(Segment(kFin | kAck, 1001, 1)),
       std::nullopt,
       {},
       {{1, 1002, kAck}},
       ConnectionRow{1002, 50001, ConnDraining, 0, 2000},
       lagging},
      {"a bare RST is a reset: queue dropped, the phone told",
       queued,
       HostTcp(Segment(kRst, 1, 0)),
       std::nullopt,
       {RelayCloseBytes(key), RelayCloseBytes(key)},
       {},
       reset,
       lagging,
       2,
       0},
      {"RST+ACK is the same reset",
       queued,
       HostTcp(Segment(kRst | kAck, 1001, 1)),
       std::nullopt,
       {RelayCloseBytes(key), RelayCloseBytes(key)},
       {},
       reset,
       lagging,
       2,
       0},
      {"a bare RST while draining closes the row without a word to the phone",
       draining,
       HostTcp(Segment(kRst, 1, 0)),
       std::nullopt,
       {},
       {},
       ConnectionRow{0, 0, ConnClosed, 0, 2000},
       lagging,
       2,
       0},
      {"a bare RST again after the reset says nothing more",
       reset,
       HostTcp(Segment(kRst, 1, 0)),
       std::nullopt,
       {},
       {},
       reset,
       lagging},
      {"after the host's reset its data goes nowhere",
       reset,
       HostTcp(Segment(kPsh | kAck, 1001, 1, data)),
       std::nullopt,
       {},
       {},
       reset,
       lagging},
      {"a bare RST for an unknown key opens nothing",
       std::nullopt,
       HostTcp(Segment(kRst, 1, 0)),
       std::nullopt,
       {},
       {},
       std::nullopt},
      {"odd flags without a payload relay nothing",
       kEstablished,
       HostTcp(Segment(kPsh, 1001, 1)),
       std::nullopt,
       {},
       {},
       kEstablished},
      {"a FIN without ACK relays nothing",
       kEstablished,
       HostTcp(Segment(kFin, 1001, 1)),
       std::nullopt,
       {},
       {},
       kEstablished},
  };
  for (const OutboundCase& c : cases) Run(c);
}

// What is not TCP leaves no connection row, and neither does a packet whose headers do not fit in
// it. The malformed packets must be turned down before any field beyond their end is read; Run's
// exactly sized buffer is there for that.
TEST_F(OutboundRelayTest, UdpOtherProtocolsAndMalformedPackets) {
  const Bytes payload = Filled(100);
  // Only the version and header length (0x45) and the protocol byte are set. The header's total
  // length stays 0, so the 60 expected below can come only from the size passed in.
  Bytes icmp(60, 0);
  icmp[0] = 0x45;
  icmp[9] = 1;
  Bytes ip_header_too_long = HostTcp(Segment(kSyn, 1, 0));
  ip_header_too_long[0] = 0x4F;  // 60 bytes of IPv4 header in a 40-byte packet
  Bytes tcp_header_too_long = HostTcp(Segment(kSyn, 1, 0, Filled(10)));
  // Byte 32 is the 13th byte of the TCP header, behind 20 bytes of IPv4 header; its upper four
  // bits give the TCP header length in 32-bit words. The packet has 50 bytes: 20 of IPv4, 20 of
  // TCP and 10 of payload.
  tcp_header_too_long[32] = 0xF0;  // 60 bytes of TCP header, 30 there
  Bytes udp_cut = relay_test::HostUdp(0xC0A81964, 0x08080808, 5353, 53, {});
  // The IPv4 header takes 20 bytes and the UDP header 8, so 27 is one byte short of a whole
  // header.
  udp_cut.resize(27);

  const OutboundCase cases[] = {
      {"UDP is relayed whole",
       std::nullopt,
       relay_test::HostUdp(0xC0A81964, 0xCB007105, 777, 80, payload),
       100,
       {ProgramMessage(DefaultKey(), 17, payload)},
       {},
       std::nullopt},
      {"ICMP is counted with its length but not sent",
       std::nullopt,
       icmp,
       60,
       {},
       {},
       std::nullopt},
      {"IPv4 header longer than the packet",
       std::nullopt,
       ip_header_too_long,
       std::nullopt,
       {},
       {},
       std::nullopt},
      {"TCP header longer than the packet",
       std::nullopt,
       tcp_header_too_long,
       std::nullopt,
       {},
       {},
       std::nullopt},
      {"UDP shorter than its header", std::nullopt, udp_cut, std::nullopt, {}, {}, std::nullopt},
  };
  for (const OutboundCase& c : cases) Run(c);
  // Pins the size on the wire: 100 bytes of payload and 13 bytes around them.
  EXPECT_EQ(ProgramMessage(DefaultKey(), 17, payload).size(), 113u);
}

// The whole handshake, both directions: the phone's RelayConnected answers the SYN, and the
// host's ACK of the SYN+ACK opens direct delivery.
// The host closes its side, then resets: the phone half-closed on the first RelayClose, and the
// reset adds the one that aborts it; a reset without a close before it sends both.
TEST_F(OutboundRelayTest, AResetAbortsWhatTheHostsCloseHalfClosed) {
  const RelayKey key = DefaultKey();
  for (bool closed_first : {true, false}) {
    SCOPED_TRACE(closed_first ? "FIN, then RST" : "RST alone");
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    PutRow(key, kEstablished);
    // The phone's record still holds the messages of the first round, so the second must count
    // from here.
    const std::size_t before = phone_->RelayMessages().size();
    if (closed_first) {
      Bytes fin = HostTcp(Segment(kFin | kAck, 1001, 1));
      RelayOutboundPacket(fin.data(), static_cast<std::uint32_t>(fin.size()));
    }
    // After the FIN the host's next number is 1002, since the FIN itself used 1001.
    Bytes rst = HostTcp(Segment(kRst | kAck, closed_first ? 1002 : 1001, 1));
    RelayOutboundPacket(rst.data(), static_cast<std::uint32_t>(rst.size()));
    const std::vector<Bytes> sent = phone_->RelayMessages();
    // Two closes in both rounds: one from the FIN and one from the RST, or both from the RST.
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<Bytes>{RelayCloseBytes(key), RelayCloseBytes(key)}));
  }
}

// Each step depends on the one before: the SYN creates the opening row, the phone's answer makes
// the relay send the SYN+ACK, and the host's ACK of that fills in the windows.
TEST_F(OutboundRelayTest, HandshakeThroughBothDirections) {
  const RelayKey key = DefaultKey();
  // The bytes of this number differ, so counting in the wrong byte order shows: the
  // acknowledgement must be 0x10000001, while adding one to the swapped value would give
  // 0x11000000.
  Bytes syn = HostTcp(Segment(kSyn, 0x10000000, 0));
  EXPECT_EQ(RelayOutboundPacket(syn.data(), static_cast<std::uint32_t>(syn.size())), 0u);

  Bytes connected = relay_test::PhoneMessageBytes(key, RelayConnected);
  ASSERT_TRUE(HandleRelayMessage(connected.data(), static_cast<std::uint32_t>(connected.size())));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].flags, kSyn | kAck);
  EXPECT_EQ(delivered[0].sequence, 0u);
  EXPECT_EQ(delivered[0].acknowledgement, 0x10000001u);

  // The host acknowledges 1 because the SYN+ACK was numbered 0 and used up that number.
  Bytes ack = HostTcp(Segment(kAck, 0x10000001, 1, {}, 64240));
  EXPECT_EQ(RelayOutboundPacket(ack.data(), static_cast<std::uint32_t>(ack.size())), std::nullopt);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(key, &row), 1);
  EXPECT_EQ(row, (ConnectionRow{0x10000001, 1, ConnEstablished, 64240, 64240}));
  // Asks about data that starts at sequence 1. With a window of 64240 exactly that many bytes fit,
  // and one more does not.
  EXPECT_TRUE(relay_test::FitsWindowOf(key, 1, 64240)) << "the host's ACK opened its window";
  EXPECT_FALSE(relay_test::FitsWindowOf(key, 1, 64241));
  EXPECT_EQ(phone_->RelayMessages(), std::vector<Bytes>{ProgramMessage(key, 6, {})})
      << "only the open went to the phone";
}

// The relay stream ends between a host's SYN being taken and the link being marked down: the
// open goes out on the ended stream, after its connections were reset, and the phone behind
// the next stream never hears of it. The host's SYN sent again then opens it on the new stream;
// on the stream that carried the open, a SYN sent again is dropped as before.
TEST_F(OutboundRelayTest, ASynWhoseOpenWentOutOnAnEndedStreamOpensItOnTheNext) {
  const RelayKey key = DefaultKey();
  const Bytes open = ProgramMessage(key, 6, {});
  // Marks a stream as open before the SYN, so that the open is tied to this stream and can later
  // be told from one sent on the next.
  NoteRelayStreamOpened();
  Bytes syn = HostTcp(Segment(kSyn, 1000, 0));
  // Sends the very same packet each time, as a host does that got no answer to its SYN.
  auto send_syn = [&] {
    return RelayOutboundPacket(syn.data(), static_cast<std::uint32_t>(syn.size()));
  };
  EXPECT_EQ(send_syn(), 0u);
  EXPECT_EQ(send_syn(), std::nullopt) << "the same stream: the open is on its way";
  EXPECT_EQ(phone_->RelayMessages(), std::vector<Bytes>{open});

  NoteRelayStreamOpened();  // the stream ended; the next one is open
  // The row still says opening, as it did when the SYN was dropped above. What differs is the
  // stream, and so the open is sent again and 0 returned.
  EXPECT_EQ(send_syn(), 0u);
  EXPECT_EQ(send_syn(), std::nullopt);
  EXPECT_EQ(phone_->RelayMessages(), (std::vector<Bytes>{open, open}));
  ConnectionRow row;
  ASSERT_EQ(GetConnection(key, &row), 1);
  // The same row as after a first SYN: sending the open again must not move the host's number.
  EXPECT_EQ(row, (ConnectionRow{1000, 0, ConnOpening, 0, 0}));
  EXPECT_TRUE(TakeDelivered().empty()) << "nothing to the host until the phone answers";
}

TEST_F(OutboundRelayTest, OnlyAcknowledgementsOfTheOpenConnectionOpenTheHostsWindow) {
  const RelayKey key = DefaultKey();
  struct Case {
    std::uint8_t flags;
    bool opens;
  };
  // The window opens for a segment that has ACK and neither SYN nor RST. FIN+ACK belongs to these,
  // since a host that has finished sending can still receive; PSH alone acknowledges nothing.
  const Case cases[] = {{kAck, true},         {kPsh | kAck, true},  {kFin | kAck, true},
                        {kSyn | kAck, false}, {kRst | kAck, false}, {kPsh, false}};
  for (const Case& c : cases) {
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    // Both windows start at 0, so any room found below must have come from this one packet.
    PutRow(key, {1001, 1, ConnEstablished, 0, 0});
    Bytes packet = HostTcp(Segment(c.flags, 1001, 1, {}, 3000));
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    // Asks for exactly the 3000 bytes the packet offered, the most that may fit.
    EXPECT_EQ(relay_test::FitsWindowOf(key, 1, 3000), c.opens) << "flags " << int(c.flags);
  }
}

// Closed rows are removed while new connections are being opened, so the test opens as many as one
// purge interval holds and then looks for the old row.
TEST_F(OutboundRelayTest, ClosedRowsDoNotPileUp) {
  const RelayKey closed = DefaultKey();
  PutRow(closed, ConnectionRow{0, 0, ConnClosed, 0, 0});
  // Within any run of this many new connections the closed rows are purged once.
  for (std::uint32_t i = 0; i < kClosedRowPurgeInterval; ++i) {
    HostSegment syn = Segment(kSyn, i, 0);
    // A source port of its own gives each SYN its own key; with the same port, the later SYNs
    // would be dropped as repeats. The ports stay distinct and in range while the interval is at
    // most 45536, because 20000 + 45535 is 65535.
    syn.source_port = static_cast<std::uint16_t>(20000 + i);
    Bytes packet = HostTcp(syn);
    RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
  // The state reads -1 when the key has no row, which is different from a row that is still there
  // and closed.
  EXPECT_EQ(GetConnectionState(closed), -1);
  // The first of the new connections must have survived: the purge takes closed rows and leaves
  // those still opening.
  EXPECT_EQ(GetConnectionState(RelayKey::FromHostOrder(0xCB007105, 80, 20000)), ConnOpening);
}

}  // namespace
}  // namespace kavlen
