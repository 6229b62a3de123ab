/*
 * Checks how bytes from the phone become packets to the host, first for single messages and then
 * for a whole ADB stream. The handler cases put a connection row and a queue in the store, pass
 * one message to HandleRelayMessage, and compare the packets, the row, the queue length and the
 * worker count with a table. The loop cases script the phone's transfers, run RelayReceiveLoop
 * until it returns, and compare what the host got, the OKAYs sent and the transfers left unread.
 * State outlives a case: the relay store, the process flags and the adapter are shared, so the
 * helpers reset what their checks depend on before the call under test.
 */
#include "android/relay/inbound_relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "android/adb/adb.h"
#include "android/relay/connection_store.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "android/relay/relay_mode.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {

namespace {

using relay_test::Bytes;
using relay_test::DefaultKey;
using relay_test::Filled;
using relay_test::PhoneMessageBytes;
using relay_test::PutRow;

constexpr std::uint8_t kSynAck = kTcpSyn | kTcpAck, kPshAck = kTcpPsh | kTcpAck,
                       kFinAck = kTcpFin | kTcpAck, kRstAck = kTcpRst | kTcpAck;

// A segment or datagram the host received, as far as these cases look at it.
struct ToHost {
  std::uint8_t protocol;
  // The three TCP fields are expected to be 0 for a UDP datagram, so one struct serves both
  // protocols.
  std::uint8_t flags;
  std::uint32_t sequence;
  std::uint32_t acknowledgement;
  Bytes payload;
  // Lets a whole vector of packets be compared at once, so a missing, extra or reordered packet
  // fails as surely as a wrong field.
  bool operator==(const ToHost&) const = default;
};

// gtest prints a failed comparison through this. The casts to int keep the one-byte fields from
// being printed as characters. The payload shows only its size, so two packets that differ in
// content alone look the same in the message.
std::ostream& operator<<(std::ostream& os, const ToHost& s) {
  return os << "{proto " << int(s.protocol) << " flags " << int(s.flags) << " seq " << s.sequence
            << " ack " << s.acknowledgement << " payload " << s.payload.size() << "}";
}

struct HandlerCase {
  const char* name;
  // nullopt means that the store has no row for the key.
  std::optional<ConnectionRow> before;
  int queued_before;  // messages already waiting in TcpBuffer
  Bytes message;
  // What HandleRelayMessage must return. False ends the relay for all connections, so trouble with
  // a single connection, such as data too large for a packet, still expects true.
  bool result;
  // The complete list in order; an empty one asserts that the host hears nothing.
  std::vector<ToHost> to_host;
  // nullopt demands that the message created no row.
  std::optional<ConnectionRow> after;
  int queued_after;
  // Compared with the change in the count of workers started, so a worker that has already ended
  // again would still be seen.
  bool worker_started;
};

class InboundRelayTest : public relay_test::RelayFixture {
 protected:
  // Every case uses the same key, so the state is rebuilt here first. An ASSERT that fails leaves
  // only this function, and the remaining cases still run.
  void Run(const HandlerCase& c) {
    SCOPED_TRACE(c.name);
    const RelayKey key = DefaultKey();
    ResetProcessState();
    KeepRunning = true;
    // Reopening must leave no row from the case before: those that begin with nullopt expect none
    // for this same key.
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    if (c.before) PutRow(key, *c.before);
    // The index stands in for the sequence number, which keeps the entries distinct. These cases
    // look only at how many messages remain, so the numbers need not match the three-byte
    // payloads.
    for (int i = 0; i < c.queued_before; ++i) {
      Bytes old = PhoneMessageBytes(key, RelayTcpData, {1, 2, 3});
      AddBufferedMessage(key, static_cast<std::uint32_t>(i), old.data(),
                         static_cast<std::uint32_t>(old.size()));
    }
    // Discards earlier packets, so that the list taken below holds this call's output alone.
    adapter_.TakeDelivered();
    // The counter is a running total, hence the difference taken at the end.
    std::uint64_t started = DeliveryWorkersStarted();

    // An exact-size allocation: the handler must not read past it.
    Bytes message = c.message;
    EXPECT_EQ(HandleRelayMessage(message.data(), static_cast<std::uint32_t>(message.size())),
              c.result);

    // There is no wait before this: direct delivery has to be finished when the handler returns.
    // In the queued cases a worker is already running, and the empty list expects it to hold the
    // message while the window is too small.
    std::vector<ToHost> to_host;
    for (const relay_test::Delivered& d : TakeDelivered()) {
      EXPECT_TRUE(d.checksums_ok);
      EXPECT_TRUE(d.lengths_ok);
      // The key's remote end comes back as the source and the host as the destination, so a swap
      // of the two while building the packet fails here.
      EXPECT_EQ(d.source, 0xCB007105u);
      EXPECT_EQ(d.destination, 0xC0A81964u);
      EXPECT_EQ(d.source_port, 80);
      EXPECT_EQ(d.destination_port, 777);
      to_host.push_back({d.protocol, d.flags, d.sequence, d.acknowledgement, d.payload});
    }
    EXPECT_EQ(to_host, c.to_host);
    ConnectionRow row;
    // Returns 1 when the row exists and 0 when it does not; the row is compared only in the first
    // case.
    int got = GetConnection(key, &row);
    if (c.after) {
      ASSERT_EQ(got, 1);
      EXPECT_EQ(row, *c.after);
    } else {
      EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(CountBufferedMessages(key), c.queued_after);
    EXPECT_EQ(DeliveryWorkersStarted() - started, c.worker_started ? 1u : 0u);
    // Comes after the checks, because they describe the state while a worker may still run, and
    // before the next case closes the store that the worker uses.
    StopWorkers();
  }
};

TEST_F(InboundRelayTest, EachKindOfPhoneMessage) {
  const RelayKey key = DefaultKey();
  const Bytes data = Filled(100);
  const Bytes udp_payload = Filled(5, 9);
  // One byte too many: an IPv4 packet holds 65535 bytes, less 20 for the IP header and 8 for the
  // UDP header, which leaves 65507.
  Bytes too_long_for_udp = PhoneMessageBytes(key, RelayUdpDatagram, Bytes(65508));
  // The host's SYN had sequence 1000. RelayConnected turns the row into 1001 and 1, since the SYN
  // and the SYN+ACK each use up one sequence number.
  const ConnectionRow opening = {1000, 0, ConnOpening, 0, 0};

  // A row holds the host's next sequence, the next sequence to the host, the state, the
  // handshake's window and the last window. With {1001, 1}, 100 bytes go out as sequence 1,
  // acknowledgement 1001, and leave 101, also when they are only queued. Data goes direct if the
  // last window is at least 5000 or no smaller than the handshake's: 3000 of 3000 passes, 4000 of
  // 64240 does not. Queuing sets the handshake's window to 0, and a row that already has 0 there
  // queues even though 0 is no smaller than 0.
  const HandlerCase cases[] = {
      {"UDP datagram",
       std::nullopt,
       0,
       PhoneMessageBytes(key, RelayUdpDatagram, udp_payload),
       true,
       {{17, 0, 0, 0, udp_payload}},
       std::nullopt,
       0,
       false},
      {"empty data does nothing",
       ConnectionRow{1001, 1, ConnEstablished, 8192, 6000},
       0,
       PhoneMessageBytes(key, RelayTcpData),
       true,
       {},
       ConnectionRow{1001, 1, ConnEstablished, 8192, 6000},
       0,
       false},
      {"data without a row is dropped",
       std::nullopt,
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {},
       std::nullopt,
       0,
       false},
      {"direct: window 6000 of 8192 is at least 5000",
       ConnectionRow{1001, 1, ConnEstablished, 8192, 6000},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {{6, kPshAck, 1, 1001, data}},
       ConnectionRow{1001, 101, ConnEstablished, 8192, 6000},
       0,
       false},
      {"direct: window exactly 5000",
       ConnectionRow{1001, 1, ConnEstablished, 64240, 5000},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {{6, kPshAck, 1, 1001, data}},
       ConnectionRow{1001, 101, ConnEstablished, 64240, 5000},
       0,
       false},
      {"direct: window no smaller than the handshake's",
       ConnectionRow{1001, 1, ConnEstablished, 3000, 3000},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {{6, kPshAck, 1, 1001, data}},
       ConnectionRow{1001, 101, ConnEstablished, 3000, 3000},
       0,
       false},
      {"queued: window 4000 of 64240 switches to a worker",
       ConnectionRow{1001, 1, ConnEstablished, 64240, 4000},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {},
       ConnectionRow{1001, 101, ConnEstablished, 0, 4000},
       1,
       true},
      {"queued: before the host acknowledged the SYN+ACK a worker waits for it",
       ConnectionRow{1001, 1, ConnEstablished, 0, 0},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {},
       ConnectionRow{1001, 101, ConnEstablished, 0, 0},
       1,
       true},
      {"data for a connection the host reset goes nowhere",
       ConnectionRow{1001, 1, ConnReset, 8192, 6000},
       0,
       PhoneMessageBytes(key, RelayTcpData, data),
       true,
       {},
       ConnectionRow{1001, 1, ConnReset, 8192, 6000},
       0,
       false},
      {"data too large for one packet resets its own connection only",
       ConnectionRow{1001, 1, ConnEstablished, 8192, 6000},
       1,
       PhoneMessageBytes(key, RelayTcpData, Bytes(kMaxTcpPayloadToHost + 1)),
       true,
       {{6, kRstAck, 1, 1001, {}}},
       ConnectionRow{1001, 1, ConnReset, 8192, 6000},
       0,
       false},
      {"connected for a connection the host reset does nothing",
       ConnectionRow{1000, 0, ConnReset, 0, 0},
       0,
       PhoneMessageBytes(key, RelayConnected),
       true,
       {},
       ConnectionRow{1000, 0, ConnReset, 0, 0},
       0,
       false},
      {"closed after the host's reset says nothing more to the host",
       ConnectionRow{1101, 51, ConnReset, 64240, 64240},
       1,
       PhoneMessageBytes(key, RelayClosed),
       true,
       {},
       ConnectionRow{0, 0, ConnClosed, 64240, 64240},
       0,
       false},
      {"closed while draining does nothing more",
       ConnectionRow{1101, 51, ConnDraining, 0, 100},
       1,
       PhoneMessageBytes(key, RelayClosed),
       true,
       {},
       ConnectionRow{1101, 51, ConnDraining, 0, 100},
       1,
       false},
      {"connected answers the SYN and purges the queue",
       opening,
       2,
       PhoneMessageBytes(key, RelayConnected),
       true,
       {{6, kSynAck, 0, 1001, {}}},
       ConnectionRow{1001, 1, ConnEstablished, 0, 0},
       0,
       false},
      {"connected twice does nothing",
       ConnectionRow{1001, 1, ConnEstablished, 0, 0},
       0,
       PhoneMessageBytes(key, RelayConnected),
       true,
       {},
       ConnectionRow{1001, 1, ConnEstablished, 0, 0},
       0,
       false},
      {"connected without a row does nothing",
       std::nullopt,
       0,
       PhoneMessageBytes(key, RelayConnected),
       true,
       {},
       std::nullopt,
       0,
       false},
      {"closed sends FIN+ACK and resets the row",
       ConnectionRow{1101, 51, ConnEstablished, 64240, 64240},
       2,
       PhoneMessageBytes(key, RelayClosed),
       true,
       {{6, kFinAck, 51, 1101, {}}},
       ConnectionRow{0, 0, ConnClosed, 64240, 64240},
       0,
       false},
      {"closed while the host waits for its SYN is a reset it accepts",
       opening,
       0,
       PhoneMessageBytes(key, RelayClosed),
       true,
       {{6, kRstAck, 0, 1001, {}}},
       ConnectionRow{0, 0, ConnClosed, 0, 0},
       0,
       false},
      {"closed twice does nothing",
       ConnectionRow{0, 0, ConnClosed, 0, 0},
       0,
       PhoneMessageBytes(key, RelayClosed),
       true,
       {},
       ConnectionRow{0, 0, ConnClosed, 0, 0},
       0,
       false},
      {"an unknown kind ends the relay",
       std::nullopt,
       0,
       PhoneMessageBytes(key, 7, data),
       false,
       {},
       std::nullopt,
       0,
       false},
      {"a datagram larger than one packet is dropped; the relay goes on",
       std::nullopt,
       0,
       too_long_for_udp,
       true,
       {},
       std::nullopt,
       0,
       false},
  };
  for (const HandlerCase& c : cases) Run(c);
}

// The handler takes exactly one message; cutting a stream into messages is the receive loop's
// work.
TEST_F(InboundRelayTest, HandlerRejectsBytesThatAreNotOneWholeMessage) {
  Bytes m = PhoneMessageBytes(DefaultKey(), RelayUdpDatagram, Filled(10));
  // The header has 13 bytes: the four of n and nine more.
  EXPECT_FALSE(HandleRelayMessage(m.data(), 12)) << "shorter than a header";
  EXPECT_FALSE(HandleRelayMessage(m.data(), static_cast<std::uint32_t>(m.size() - 1)));
  Bytes longer = m;
  // One byte beyond what n announces is refused too, not ignored.
  longer.push_back(0);
  EXPECT_FALSE(HandleRelayMessage(longer.data(), static_cast<std::uint32_t>(longer.size())));
  // n is little-endian and was 19 here (9 header bytes and 10 of payload), so its upper bytes are
  // 0 and this one byte makes it 8.
  m[0] = 8;  // n below 9
  EXPECT_FALSE(HandleRelayMessage(m.data(), static_cast<std::uint32_t>(m.size())));
  EXPECT_TRUE(adapter_.TakeDelivered().empty());
}

// --- The receive loop -------------------------------------------------------------------

// One transfer of the script.
struct Transfer {
  // kRaw is a WRTE whose header and payload disagree; Run builds its header by hand.
  enum Kind { kWrte, kClse, kOkay, kRaw } kind;
  // Used by kWrte and kRaw only.
  Bytes bytes;
};

Transfer Wrte(Bytes payload) {
  return {Transfer::kWrte, std::move(payload)};
}
Transfer Clse() {
  return {Transfer::kClse, {}};
}
Transfer Okay() {
  return {Transfer::kOkay, {}};
}
// A WRTE whose header announces `announced` bytes, followed by fewer.
Transfer ShortWrte(Bytes payload) {
  return {Transfer::kRaw, std::move(payload)};
}

// A datagram message whose payload names it.
Bytes Datagram(std::uint8_t name, std::size_t extra = 0) {
  // The parentheses matter: they make 1 + extra copies of the name, where braces would make a list
  // of two bytes. Datagram('a', 6) has 7 payload bytes and, with the header, 20 in all.
  Bytes payload(1 + extra, name);
  return PhoneMessageBytes(DefaultKey(), RelayUdpDatagram, payload);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The end is cut to the size of b, so a caller stepping by 4096 gets a shorter last piece. The
// start is not checked and must lie within b.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + std::min(to, b.size()));
}

// The phone's n says 65537 bytes: more than the loop can ever hold.
Bytes TooLong() {
  Bytes m = PhoneMessageBytes(DefaultKey(), RelayUdpDatagram, {});
  // n does not count its own four bytes, so the message would be 65537 bytes long, one above the
  // largest allowed. Only the 13 header bytes are really sent: the loop has to refuse on n alone
  // instead of waiting for the rest.
  std::uint32_t n = 65537 - 4;
  for (int i = 0; i < 4; ++i) m[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return m;
}

struct LoopCase {
  const char* name;
  std::vector<Transfer> script;
  // A datagram without payload appears as 0.
  std::vector<std::uint8_t> delivered;  // names of the datagrams the host got, in order
  int okays;
  // A WRTE with payload counts as two transfers, header and payload; a CLSE as one. A WRTE and a
  // CLSE left behind therefore make 3.
  std::size_t unread;  // transfers the loop left unread when it ended
};

class RelayReceiveLoopTest : public relay_test::RelayFixture {
 protected:
  // A device connected afresh, with nothing scripted yet.
  void ConnectPhone() {
    KeepRunning = true;
    AndroidDeviceOpen = true;
    AdbConnected = true;
    // phone_ is a plain pointer taken before the move, since the transport owns the phone
    // afterwards. It is good only as long as that transport stays in place.
    auto phone = std::make_unique<relay_test::ScriptedPhone>();
    phone_ = phone.get();
    AndroidDevice.transport = std::move(phone);
  }

  void Run(const LoopCase& c) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    // Follows the reset, so that the loop finds the flags set here.
    ConnectPhone();
    for (const Transfer& t : c.script) {
      switch (t.kind) {
        case Transfer::kWrte:
          phone_->QueueWrte(t.bytes);
          break;
        case Transfer::kClse:
          phone_->QueueClse();
          break;
        case Transfer::kOkay: {
          // An ADB header is 24 bytes with the command first, in little-endian order. The length
          // stays 0, so no payload transfer follows.
          Bytes okay(24, 0);
          std::uint32_t command = kAdbOkay;
          for (int i = 0; i < 4; ++i) okay[i] = static_cast<std::uint8_t>(command >> (8 * i));
          phone_->Queue(okay);
          break;
        }
        case Transfer::kRaw: {
          // Header for twice the bytes that follow: the payload read comes in short.
          Bytes header(24, 0);
          // Ten bytes of payload are announced as 20. The length field lies at offset 12 of the
          // header.
          std::uint32_t command = kAdbWrte, length = 2 * t.bytes.size();
          for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(command >> (8 * i));
            header[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
          }
          // Header and payload are queued as separate transfers, so the read of the payload ends
          // short without taking bytes from the next header.
          phone_->Queue(header);
          phone_->Queue(t.bytes);
          break;
        }
      }
    }
    adapter_.TakeDelivered();

    // Keeps the loop's own output out of the test log. The capture must be ended before the next
    // case starts another.
    testing::internal::CaptureStdout();
    // Runs on the test's thread, so each script needs something that ends the loop: a CLSE or a
    // message it refuses.
    RelayReceiveLoop();
    testing::internal::GetCapturedStdout();

    std::vector<std::uint8_t> names;
    for (const relay_test::Delivered& d : TakeDelivered()) {
      EXPECT_TRUE(d.checksums_ok);
      names.push_back(d.payload.empty() ? 0 : d.payload[0]);
    }
    EXPECT_EQ(names, c.delivered);
    EXPECT_EQ(phone_->Okays(), c.okays);
    EXPECT_EQ(phone_->Unread(), c.unread);
  }
};

TEST_F(RelayReceiveLoopTest, ReassemblesMessagesAcrossAndWithinWrtes) {
  const Bytes a = Datagram('a', 6);                                           // 20 bytes
  const Bytes empty = PhoneMessageBytes(DefaultKey(), RelayUdpDatagram, {});  // 13 bytes
  const Bytes b = Datagram('b', 30);
  const Bytes c = Datagram('c', 200);
  // The three are 20, 44 and 214 bytes. The cuts at 25, 70 and 71 leave 5 bytes of b held, then 6
  // of c, then 7, which is still less than a header.
  const Bytes abc = Cat({a, b, c});
  // A message of exactly the largest size (a data message without a row: consumed, ignored).
  const Bytes largest = PhoneMessageBytes(DefaultKey(), RelayTcpData, Bytes(65536 - 13, 7));
  // The largest message held but one byte, then a full-size WRTE: its last byte, a whole
  // datagram, and the start of another message.
  Bytes stream = Cat({largest, a, Datagram('z', 5000)});
  std::vector<Transfer> straddle;
  std::size_t at = 0;
  // Fifteen full slices reach 61440; a sixteenth would end at 65536, one too far. The next slice
  // has 4095 bytes and brings the held part to 65535.
  while (at + 4096 <= 65535) {
    straddle.push_back(Wrte(Slice(stream, at, at + 4096)));
    at += 4096;
  }
  straddle.push_back(Wrte(Slice(stream, at, 65535)));
  // These 4096 bytes are the last one of the largest message, the 20 of a, and 4075 of the 5014 in
  // z. The loop must have room for 65535 + 4096 bytes at once. z never becomes whole, so the host
  // gets only a.
  straddle.push_back(Wrte(Slice(stream, 65535, 65535 + 4096)));
  straddle.push_back(Clse());
  // The CLSE gets no OKAY.
  const int straddle_okays = static_cast<int>(straddle.size()) - 1;

  // A WRTE that ends the relay is still acknowledged, so those cases expect one OKAY and the next
  // WRTE and CLSE unread. Messages in front of the bad one are delivered, those behind it in the
  // same WRTE are not. The 12-byte piece is one short of a header, so not even n may be acted on
  // yet.
  const LoopCase cases[] = {
      {"two messages in one WRTE, 20 and 13 bytes",
       {Wrte(Cat({a, empty})), Clse()},
       {'a', 0},
       1,
       0},
      {"a message split 10 + rest",
       {Wrte(Slice(a, 0, 10)), Wrte(Slice(a, 10, 20)), Clse()},
       {'a'},
       2,
       0},
      {"a 12-byte WRTE is held whole",
       {Wrte(Slice(a, 0, 12)), Wrte(Slice(a, 12, 20)), Clse()},
       {'a'},
       2,
       0},
      {"three messages cut anywhere",
       {Wrte(Slice(abc, 0, 25)), Wrte(Slice(abc, 25, 70)), Wrte(Slice(abc, 70, 71)),
        Wrte(Slice(abc, 71, abc.size())), Clse()},
       {'a', 'b', 'c'},
       4,
       0},
      {"a WRTE without payload is acknowledged", {Wrte({}), Wrte(a), Clse()}, {'a'}, 2, 0},
      {"other commands are ignored", {Okay(), Wrte(a), Clse()}, {'a'}, 1, 0},
      {"a short payload is acknowledged and kept",
       {ShortWrte(Slice(a, 0, 10)), Wrte(Slice(a, 10, 20)), Clse()},
       {'a'},
       2,
       0},
      {"CLSE ends the loop", {Clse(), Wrte(a)}, {}, 0, 2},
      {"kind 7 ends the loop",
       {Wrte(PhoneMessageBytes(DefaultKey(), 7)), Wrte(a), Clse()},
       {},
       1,
       3},
      {"kind 7 stops the rest of its WRTE",
       {Wrte(Cat({a, PhoneMessageBytes(DefaultKey(), 7), Datagram('b')})), Clse()},
       {'a'},
       1,
       1},
      {"a message longer than the buffer ends the relay",
       {Wrte(TooLong()), Wrte(a), Clse()},
       {},
       1,
       3},
      {"n below 9 ends the relay",
       {Wrte(Cat({a, Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17}})), Wrte(a), Clse()},
       {'a'},
       1,
       3},
      {"a WRTE larger than the room is read away and ends the relay",
       {Wrte(Bytes(70000, 0)), Wrte(a), Clse()},
       {},
       1,
       3},
      {"held bytes and a full WRTE fit together", straddle, {'a'}, straddle_okays, 0},
  };
  for (const LoopCase& c : cases) Run(c);
}

TEST_F(RelayReceiveLoopTest, ALargeDataMessageIsReassembledFromManyWrtes) {
  // Sixteen WRTEs make one data message as large as one packet to the host can carry.
  const RelayKey key = DefaultKey();
  // Both windows are 65535, so the data goes out directly, without a worker.
  PutRow(key, {1001, 1, ConnEstablished, 65535, 65535});
  Bytes big = PhoneMessageBytes(key, RelayTcpData, Filled(65536 - 13 - 40));  // fits a packet
  // The message has 65496 bytes: fifteen slices of 4096 and one of 4056.
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    phone_->QueueWrte(Slice(big, at, at + 4096));
  }
  phone_->QueueClse();
  RelayReceiveLoop();
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, Filled(65536 - 13 - 40));
  EXPECT_TRUE(delivered[0].checksums_ok);
  EXPECT_TRUE(delivered[0].lengths_ok);
  // The relay stream ended: the phone forgot the connection, and the host is told.
  EXPECT_EQ(delivered[1].flags, kTcpRst | kTcpAck);
  // The reset follows the last data byte: 1 + 65483 = 65484.
  EXPECT_EQ(delivered[1].sequence, 1u + 65536 - 13 - 40);
  EXPECT_EQ(GetConnectionState(key), ConnClosed);
}

// Past the link's bound on queued data the OKAY of the next WRTE waits until the queue has
// drained below it, so the device sends nothing more meanwhile; nothing is dropped.
TEST_F(RelayReceiveLoopTest, PastTheQueueBoundTheOkayWaitsForTheQueueToDrain) {
  // A host that took nothing yet is not taken for a paused reader for a long while here.
  SetLinkQueueBounds(1000, 0, 60000);
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 0, 0});  // the host's window is shut
  constexpr int kWrtes = 5;
  for (int i = 0; i < kWrtes; ++i) {
    // The fill differs for each message, so that order and gaps show in the payloads.
    phone_->QueueWrte(
        PhoneMessageBytes(key, RelayTcpData, Filled(587, static_cast<std::uint8_t>(i))));
  }
  phone_->QueueClse();
  // The loop blocks while it holds back an OKAY, so it needs its own thread, and the test opens
  // the window from this one.
  std::thread loop([] { RelayReceiveLoop(); });
  // Two 587-byte payloads are queued: past the bound, the third WRTE's OKAY is held.
  auto held = [&] { return LinkQueuedBytes() == 1174 && phone_->Okays() == 2; };
  // One limit of ten seconds for both waits below.
  std::uint64_t deadline = MonotonicMs() + 10000;
  while (!held() && MonotonicMs() < deadline) SleepMs(1);
  ASSERT_TRUE(held());
  // Three more passes give the worker the chance to send something wrongly before the OKAYs are
  // counted again.
  std::uint64_t passes = DeliveryWorkerPasses() + 3;
  while (DeliveryWorkerPasses() < passes && MonotonicMs() < deadline) SleepMs(1);
  EXPECT_EQ(phone_->Okays(), 2) << "still held while the host takes nothing";

  SetLastWindow(key, 64240);  // the host reads again
  relay_test::NoteWindow(key, 1, 64240);
  // Returns once the loop has read the remaining WRTEs and the CLSE, which it can do only after
  // the queue drains.
  loop.join();
  // Before the fifth OKAY four payloads, 2348 bytes, had been queued. Only with three gone is the
  // rest, 587, below the bound of 1000.
  EXPECT_EQ(phone_->Okays(), kWrtes);
  // What was delivered came in order; the rest was dropped only when the relay ended, and a
  // reset told the host. The last OKAY needed three messages taken off the queue; the last one
  // taken may still have been on its way when the relay ended, so two at least reached the
  // host.
  std::vector<Bytes> payloads;
  int resets = 0;
  for (const relay_test::Delivered& d : TakeDelivered()) {
    // Only exact flags count. A probe of the shut window carries a plain ACK and falls in neither
    // group.
    if (d.flags == (kTcpPsh | kTcpAck)) payloads.push_back(d.payload);
    resets += d.flags == (kTcpRst | kTcpAck);
  }
  ASSERT_GE(payloads.size(), 2u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Comparing with the index also proves that the delivered messages are the first ones, with
    // none skipped.
    EXPECT_EQ(payloads[i], Filled(587, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(resets, 1);
}

// Whether a WRTE's messages have reached the host when its OKAY goes to the device.
TEST_F(RelayReceiveLoopTest, WhenTheOkayGoesOutBeforeOrAfterTheDelivery) {
  struct Case {
    const char* name;
    bool throughput;
    std::size_t extra;  // datagram bytes beyond its name
    bool delivered_first;
  } cases[] = {
      {"default mode: the OKAY first", false, 6, false},
      {"throughput mode, a small WRTE: delivered first", true, 6, true},
      {"throughput mode, a large WRTE: the OKAY first", true, 5000, false},
  };
  std::size_t delivered_before = 0;  // the adapter counts every packet of the test
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetThroughputMode(c.throughput);
    ConnectPhone();
    std::vector<bool> seen;
    // Called as the OKAY goes out. The timeout of 0 makes this a look, not a wait: true only if
    // this case's packet has already arrived.
    phone_->OnOkay([&] { seen.push_back(adapter_.WaitDelivered(delivered_before + 1, 0)); });
    phone_->QueueWrte(Datagram('a', c.extra));
    phone_->QueueClse();
    // Empties the list but not the adapter's total, which is why delivered_before keeps counting
    // across the cases.
    adapter_.TakeDelivered();
    RelayReceiveLoop();
    // Set back before the checks, so the mode does not carry over to later tests.
    SetThroughputMode(false);
    // The one-element vector also demands exactly one OKAY.
    EXPECT_EQ(seen, std::vector<bool>{c.delivered_first});
    EXPECT_EQ(TakeDelivered().size(), 1u);
    ++delivered_before;
  }
}

TEST_F(RelayReceiveLoopTest, EndsWhenTheProgramStops) {
  // Set before the loop starts, so it must return without reading: both transfers of the WRTE
  // stay.
  KeepRunning = false;
  phone_->QueueWrte(Datagram('a'));
  RelayReceiveLoop();
  EXPECT_TRUE(adapter_.TakeDelivered().empty());
  EXPECT_EQ(phone_->Unread(), 2u);
}

TEST_F(RelayReceiveLoopTest, AFailedDeliveryEndsTheRelay) {
  // Every write fails from here on. Unlike an oversized datagram, which is dropped while the relay
  // goes on, this must end the loop.
  adapter_.FailWrites(5);
  phone_->QueueWrte(Datagram('a'));
  phone_->QueueWrte(Datagram('b'));
  phone_->QueueClse();
  testing::internal::CaptureStdout();
  RelayReceiveLoop();
  std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("ToInside ... The Device IO Control Failed. (0)"), std::string::npos);
  // The second WRTE's header and payload, and the CLSE.
  EXPECT_EQ(phone_->Unread(), 3u);
  // Lets writes succeed again before the fixture is torn down.
  adapter_.FailWrites(0);
}

}  // namespace
}  // namespace kavlen
