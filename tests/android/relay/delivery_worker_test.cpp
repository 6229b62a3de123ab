#include "android/relay/delivery_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "android/relay/connection_store.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/ip_packet.h"
#include "android/relay/outbound_relay.h"
#include "android/relay/packet_synthesis.h"
#include "process/state.h"
#include "tests/android/support/relay_fixture.h"

namespace kavlen {
namespace {

using relay_test::Bytes;
using relay_test::DefaultKey;
using relay_test::Filled;
using relay_test::PhoneMessageBytes;
using relay_test::PutRow;

constexpr std::uint8_t kPshAck = kTcpPsh | kTcpAck, kFinAck = kTcpFin | kTcpAck;

void Queue(const RelayKey& key, std::uint32_t ack, const Bytes& payload) {
  relay_test::QueueMessage(key, ack, PhoneMessageBytes(key, RelayTcpData, payload));
}

template <typename Condition>
bool WaitUntil(Condition condition, std::uint32_t timeout_ms = 10000) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  while (!condition()) {
    if (MonotonicMs() >= deadline) return false;
    SleepMs(1);
  }
  return true;
}

// Waits until the workers have made `passes` more passes, so that "nothing happened" is
// seen after they had the chance.
bool WaitPasses(std::uint64_t passes) {
  std::uint64_t target = DeliveryWorkerPasses() + passes;
  return WaitUntil([&] { return DeliveryWorkerPasses() >= target; });
}

class DeliveryWorkerTest : public relay_test::RelayFixture {
 protected:
  std::size_t RelayClosesFor(const RelayKey& key) {
    std::size_t n = 0;
    for (const Bytes& m : phone_->RelayMessages()) n += m == relay_test::RelayCloseBytes(key);
    return n;
  }
};

TEST_F(DeliveryWorkerTest, QueuedMessagesGoOutByAckAsPshAck) {
  const RelayKey key = DefaultKey();
  PutRow(key, {5555, 5380, ConnEstablished, 0, 64240});
  Queue(key, 3920, Filled(1460, 3));
  Queue(key, 1000, Filled(1460, 1));
  Queue(key, 2460, Filled(1460, 2));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitDelivered(3));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u);
  const std::uint32_t sequences[] = {1000, 2460, 3920};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered[i].sequence, sequences[i]);
    EXPECT_EQ(delivered[i].acknowledgement, 5555u) << "the SequenceNumber the worker last read";
    EXPECT_EQ(delivered[i].flags, kPshAck);
    EXPECT_EQ(delivered[i].payload, Filled(1460, static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(delivered[i].source_port, 80);
    EXPECT_EQ(delivered[i].destination_port, 777);
    EXPECT_TRUE(delivered[i].checksums_ok);
  }
  // The adapter has the packet a moment before the worker counts it.
  ASSERT_TRUE(WaitUntil([] { return PacketsReceived.load() == 3; }));
  EXPECT_EQ(BytesReceived.load(), 3.0f * 1500);
}

TEST_F(DeliveryWorkerTest, SendsOnlyWhileTheLastWindowIsAbove5000) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 5000});
  relay_test::NoteWindow(key, 1, 64240);  // the host showed a larger window before
  Queue(key, 1, Filled(10));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitPasses(3));
  EXPECT_EQ(adapter_.delivered_total(), 0u) << "exactly 5000 is not enough for the worker";
  SetLastWindow(key, 5001);
  EXPECT_TRUE(WaitDelivered(1));
}

TEST_F(DeliveryWorkerTest, EndsWithoutAWordWhenTheConnectionIsNoLongerEstablished) {
  const RelayKey closed = DefaultKey();
  const RelayKey closing = RelayKey::FromHostOrder(0xCB007105, 80, 778);
  const RelayKey gone = RelayKey::FromHostOrder(0xCB007105, 80, 779);
  PutRow(closed, {0, 0, ConnClosed, 0, 0});
  PutRow(closing, {1, 1, ConnEstablished, 0, 100});
  relay_test::StartWorker(closed);
  relay_test::StartWorker(closing);
  relay_test::StartWorker(gone);  // no row at all
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(closed); }));
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(gone); }));
  ASSERT_TRUE(WaitPasses(2));
  EXPECT_TRUE(DeliveryWorkerRunning(closing));
  MarkConnectionClosed(closing);
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(closing); }));
  StopWorkers();
  EXPECT_TRUE(phone_->RelayMessages().empty()) << "no RelayClose for a closed connection";
}

TEST_F(DeliveryWorkerTest, StopClosesEveryEstablishedConnectionOnThePhoneOnce) {
  const RelayKey a = DefaultKey();
  const RelayKey b = RelayKey::FromHostOrder(0x0A000001, 443, 50000);
  const RelayKey closed = RelayKey::FromHostOrder(0x0A000002, 443, 50001);
  PutRow(a, {1, 1, ConnEstablished, 0, 100});
  PutRow(b, {1, 1, ConnEstablished, 0, 100});
  PutRow(closed, {0, 0, ConnClosed, 0, 0});
  for (const RelayKey& k : {a, b, closed}) relay_test::StartWorker(k);
  ASSERT_TRUE(WaitPasses(4));
  StopWorkers();
  EXPECT_EQ(RelayClosesFor(a), 1u);
  EXPECT_EQ(RelayClosesFor(b), 1u);
  EXPECT_EQ(RelayClosesFor(closed), 0u);
  EXPECT_EQ(phone_->RelayMessages().size(), 2u);
}

// At shutdown the store is closed before the workers end: a worker still knows what it last
// read, and one that never read its row says nothing.
TEST_F(DeliveryWorkerTest, StopAfterTheStoreClosedClosesOnlyWhatWasEstablished) {
  const RelayKey established = DefaultKey();
  const RelayKey unread = RelayKey::FromHostOrder(0x0A000001, 443, 50000);
  PutRow(established, {1, 1, ConnEstablished, 0, 100});
  PutRow(unread, {1, 1, ConnEstablished, 0, 100});
  relay_test::StartWorker(established);
  ASSERT_TRUE(WaitPasses(2));
  CloseConnectionStateStore();
  relay_test::StartWorker(unread);
  StopWorkers();
  EXPECT_EQ(RelayClosesFor(established), 1u);
  EXPECT_EQ(RelayClosesFor(unread), 0u);
}

// The supervisor closes the device as soon as the receive loop returns: when the program
// stops, the workers' closes must already be on their way by then.
TEST_F(DeliveryWorkerTest, ReceiveLoopEndingAtStopWaitsForTheWorkersCloses) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 100});
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitPasses(2));
  KeepRunning = false;
  RelayReceiveLoop();
  EXPECT_EQ(RelayClosesFor(key), 1u);
  EXPECT_FALSE(DeliveryWorkerRunning(key));
}

// Kavlen exits: the phone forgets every connection and nothing will ever answer the host for
// them. The host hears a reset for each one it has open, at the first byte it lacks, rather than
// waiting on it for ever (a reader whose connection is quiet never asks again); a closed one
// hears nothing.
TEST_F(DeliveryWorkerTest, AtStopTheHostHearsAResetForEveryOpenConnection) {
  const RelayKey quiet = DefaultKey();                                      // nothing queued
  const RelayKey queued = RelayKey::FromHostOrder(0x0A000001, 443, 50000);  // a shut window
  const RelayKey closed = RelayKey::FromHostOrder(0x0A000002, 443, 50001);
  PutRow(quiet, {5555, 5380, ConnEstablished, 64240, 64240});
  PutRow(queued, {1001, 1, ConnEstablished, 64240, 0});
  PutRow(closed, {0, 0, ConnClosed, 0, 0});
  Queue(queued, 1, Filled(100));
  relay_test::StartWorker(queued);
  ASSERT_TRUE(WaitPasses(2));
  KeepRunning = false;
  StopEvent().Set();
  RelayReceiveLoop();
  EXPECT_FALSE(DeliveryWorkerRunning(queued));
  std::vector<relay_test::Delivered> resets;
  for (const relay_test::Delivered& d : TakeDelivered()) {
    EXPECT_FALSE(d.flags & kTcpFin);
    if (d.flags & kTcpRst) resets.push_back(d);
  }
  ASSERT_EQ(resets.size(), 2u);
  std::sort(resets.begin(), resets.end(),
            [](const auto& a, const auto& b) { return a.source_port < b.source_port; });
  EXPECT_EQ(resets[0].source_port, 80);  // quiet
  EXPECT_EQ(resets[0].flags, kTcpRst | kTcpAck);
  EXPECT_EQ(resets[0].sequence, 5380u);
  EXPECT_EQ(resets[0].acknowledgement, 5555u);
  EXPECT_EQ(resets[1].source_port, 443);  // queued
  EXPECT_EQ(resets[1].flags, kTcpRst | kTcpAck);
  EXPECT_EQ(resets[1].sequence, 1u) << "the queued bytes never reached the host";
  EXPECT_EQ(resets[1].acknowledgement, 1001u);
  EXPECT_EQ(RelayClosesFor(queued), 1u);
}

TEST_F(DeliveryWorkerTest, StopAlsoEndsAWriteThatIsStillPending) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 64240});
  Queue(key, 1, Filled(10));
  adapter_.HoldWrites(true);
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitUntil([&] { return CountBufferedMessages(key) == 0; }));
  StopWorkers();  // the worker waits on its write and StopEvent: the stop releases it
  EXPECT_EQ(RelayClosesFor(key), 1u);
  EXPECT_EQ(PacketsReceived.load(), 0u) << "a write the adapter never finished is not counted";
  adapter_.ReleaseWrites();
}

TEST_F(DeliveryWorkerTest, AdapterFailureEndsTheWorkerAndClosesOnThePhone) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 64240});
  Queue(key, 1, Filled(10));
  Queue(key, 11, Filled(10));
  adapter_.FailWrites(31);
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  JoinDeliveryWorkers();  // it ended by itself; its last act was the close
  EXPECT_EQ(RelayClosesFor(key), 1u);
  EXPECT_EQ(CountBufferedMessages(key), 1) << "the message in hand is lost, the next stays";
  EXPECT_EQ(PacketsReceived.load(), 0u);
  adapter_.FailWrites(0);
}

TEST_F(DeliveryWorkerTest, IdleWorkerEndsAndNewDataStartsAnother) {
  SetDeliveryWorkerIdleLimit(30);
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 64240});
  std::uint64_t started = DeliveryWorkersStarted();
  relay_test::StartWorker(key);
  relay_test::StartWorker(key);
  EXPECT_EQ(DeliveryWorkersStarted(), started + 1) << "one worker per connection";
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  JoinDeliveryWorkers();
  EXPECT_TRUE(phone_->RelayMessages().empty()) << "an idle end is not a close";

  Queue(key, 1, Filled(10));
  relay_test::StartWorker(key);
  EXPECT_EQ(DeliveryWorkersStarted(), started + 2);
  EXPECT_TRUE(WaitDelivered(1));
}

// Data queued while a worker decides to end must still reach the host, in order, whatever
// the interleaving. Each round's data arrives just after the worker found its queue empty and
// while it decides to end: nothing may be left behind.
TEST_F(DeliveryWorkerTest, NothingIsStrandedWhileWorkersComeAndGo) {
  SetDeliveryWorkerIdleLimit(kWorkerPollMs);  // a worker ends after one empty look
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 64240});
  constexpr int kRounds = 25;
  constexpr int kPerRound = 3;
  std::uint32_t ack = 1;
  int queued = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i, ++queued) {
      Queue(key, ack, Bytes(4, static_cast<std::uint8_t>(queued)));
      ack += 4;
      relay_test::StartWorker(key);
    }
    ASSERT_TRUE(WaitDelivered(queued, 3000)) << "data left queued in round " << round;
    // Let the worker start its next pass, which finds the queue empty and ends unless it
    // sees the next round's data come in (or has ended already).
    std::uint64_t passes = DeliveryWorkerPasses();
    ASSERT_TRUE(
        WaitUntil([&] { return DeliveryWorkerPasses() > passes || !DeliveryWorkerRunning(key); }));
  }
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(queued));
  for (int i = 0; i < queued; ++i) {
    EXPECT_EQ(delivered[i].sequence, 1u + 4u * i);
    EXPECT_EQ(delivered[i].payload, Bytes(4, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(DeliveryWorkerTest, CountsFromManyThreadsLoseNothing) {
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 25;
  constexpr int kDirect = 100;
  for (int c = 0; c < kConnections; ++c) {
    RelayKey key = RelayKey::FromHostOrder(0x0A000001, 443, static_cast<std::uint16_t>(4000 + c));
    PutRow(key, {1, 1, ConnEstablished, 0, 64240});
    for (int i = 0; i < kPerConnection; ++i) Queue(key, 1 + 10u * i, Filled(10));
    relay_test::StartWorker(key);
  }
  std::uint8_t packet[40 + 20];
  std::uint32_t length = BuildTcpSegment(packet, 1, 2, 3, 4, 5, kPshAck, Filled(20).data(), 20);
  for (int i = 0; i < kDirect; ++i) ASSERT_TRUE(ToInside(packet, length));
  ASSERT_TRUE(WaitDelivered(kConnections * kPerConnection + kDirect));
  StopWorkers();  // every count is in once the workers have ended
  EXPECT_EQ(PacketsReceived.load(),
            static_cast<std::uint32_t>(kConnections * kPerConnection + kDirect));
  EXPECT_EQ(BytesReceived.load(), kConnections * kPerConnection * 50.0f + kDirect * 60.0f);
}

// The queue is taken in the order the data came, also where the 32-bit sequence numbers cross
// 2^31 (where a signed comparison turns) and 2^32 (where they wrap).
TEST_F(DeliveryWorkerTest, QueueOrderSurvivesTheSequenceBoundaries) {
  struct Case {
    const char* name;
    std::uint32_t first;
  };
  const Case cases[] = {{"across 2^31", 0x80000000u - 32}, {"across 2^32", 0u - 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayKey key = DefaultKey();
    CloseRelayState();
    ASSERT_TRUE(OpenRelayState());
    adapter_.TakeDelivered();
    const std::size_t before = adapter_.delivered_total();
    const std::uint32_t end = c.first + 4 * 16;
    PutRow(key, {1, end, ConnEstablished, 0, 64240}, relay_test::HostView{c.first, c.first});
    for (std::uint32_t i = 0; i < 4; ++i) {
      Queue(key, c.first + 16 * i, Bytes(16, static_cast<std::uint8_t>(i)));
    }
    relay_test::StartWorker(key);
    ASSERT_TRUE(WaitDelivered(before + 4));
    auto delivered = TakeDelivered();
    ASSERT_EQ(delivered.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(delivered[i].sequence, c.first + 16 * i);
      EXPECT_EQ(delivered[i].payload, Bytes(16, static_cast<std::uint8_t>(i)));
    }
    StopWorkers();
    ResetProcessState();
  }
}

// A host whose window is never above the worker's threshold still gets its data, and the
// worker, its queue empty, ends.
TEST_F(DeliveryWorkerTest, SmallWindowConnectionsDeliverAndTheirWorkerRetires) {
  SetDeliveryWorkerIdleLimit(30);
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 3000});
  Queue(key, 1, Filled(1000, 1));
  Queue(key, 1001, Filled(1000, 2));
  Queue(key, 2001, Filled(1000, 3));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitDelivered(3));
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].sequence, 2001u);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// A receiver announces a reopened window only once it has grown a good deal: a host whose
// last word was a window at or below the threshold may say nothing more, and the worker must
// not wait for it for ever. It first keeps to the threshold, then sends what fits.
TEST_F(DeliveryWorkerTest, AHostStuckAtASmallWindowIsStillServed) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1, 1, ConnEstablished, 0, 4380});
  relay_test::NoteWindow(key, 1, 4380);
  relay_test::NoteWindow(key, 1, 8192);  // it showed more before, and has taken everything sent
  SetLastWindow(key, 4380);
  Queue(key, 1, Filled(1000, 1));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitPasses(3));
  EXPECT_EQ(adapter_.delivered_total(), 0u) << "at first the threshold holds";
  ASSERT_TRUE(WaitDelivered(1));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].sequence, 1u);
  EXPECT_EQ(delivered[0].payload, Filled(1000, 1));
}

// A host whose window is shut says nothing until it is asked: the worker probes it one byte
// behind its edge (counted nowhere), and the answer's window lets the data go.
TEST_F(DeliveryWorkerTest, AHostWithAShutWindowIsProbedUntilItOpens) {
  const RelayKey key = DefaultKey();
  PutRow(key, {700, 1, ConnEstablished, 0, 0});
  relay_test::NoteWindow(key, 1, 0);
  Queue(key, 1, Filled(100, 1));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitDelivered(1));
  auto probes = TakeDelivered();
  ASSERT_GE(probes.size(), 1u);
  EXPECT_EQ(probes[0].flags, kTcpAck);
  EXPECT_EQ(probes[0].sequence, 0u) << "one byte behind what the host has";
  EXPECT_EQ(probes[0].acknowledgement, 700u);
  EXPECT_TRUE(probes[0].payload.empty());
  EXPECT_TRUE(probes[0].checksums_ok);
  EXPECT_EQ(PacketsReceived.load(), 0u) << "a probe is not traffic";

  relay_test::NoteWindow(key, 1, 8192);  // the host's answer
  SetLastWindow(key, 8192);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& d : TakeDelivered()) {
      if (!d.payload.empty()) return d.payload == Filled(100, 1) && d.sequence == 1u;
    }
    return false;
  }));
}

// The host reset the connection: its queue is dropped, its worker ends, and nothing reaches
// the host any more.
TEST_F(DeliveryWorkerTest, HostResetEndsTheWorkerAndDropsTheQueue) {
  const RelayKey key = DefaultKey();
  PutRow(key, {1001, 1, ConnEstablished, 0, 100});  // the window is closed: data waits
  relay_test::NoteWindow(key, 1, 64240);            // after a larger one
  Queue(key, 1, Filled(100));
  Queue(key, 101, Filled(100));
  relay_test::StartWorker(key);
  ASSERT_TRUE(WaitPasses(2));
  relay_test::HostSegment rst;
  rst.flags = kTcpRst;
  rst.sequence = 1001;
  Bytes packet = relay_test::HostTcp(rst);
  RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  EXPECT_EQ(CountBufferedMessages(key), 0);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
  EXPECT_EQ(RelayClosesFor(key), 2u) << "the pump's abort, and nothing from the worker";
  StopWorkers();
  EXPECT_EQ(RelayClosesFor(key), 2u);
  EXPECT_EQ(adapter_.delivered_total(), 0u);
}

// --- The phone closes a connection that still has data queued ----------------------------

TEST_F(DeliveryWorkerTest, CloseComesAfterTheQueuedData) {
  const RelayKey key = DefaultKey();
  PutRow(key, {700, 1, ConnEstablished, 64240, 100});  // the host's window is small
  relay_test::NoteWindow(key, 1, 64240);               // after a larger one
  Bytes first = PhoneMessageBytes(key, RelayTcpData, Filled(100, 1));
  Bytes second = PhoneMessageBytes(key, RelayTcpData, Filled(100, 2));
  Bytes closed = PhoneMessageBytes(key, RelayClosed);
  ASSERT_TRUE(HandleRelayMessage(first.data(), static_cast<std::uint32_t>(first.size())));
  ASSERT_TRUE(HandleRelayMessage(second.data(), static_cast<std::uint32_t>(second.size())));
  ASSERT_TRUE(HandleRelayMessage(closed.data(), static_cast<std::uint32_t>(closed.size())));
  EXPECT_EQ(adapter_.delivered_total(), 0u) << "nothing may overtake the queued data";
  EXPECT_EQ(GetConnectionState(key), ConnDraining) << "no host data taken while it drains";

  SetLastWindow(key, 64240);  // the host reads again
  relay_test::NoteWindow(key, 1, 64240);
  ASSERT_TRUE(WaitDelivered(3));
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].sequence, 1u);
  EXPECT_EQ(delivered[0].payload, Filled(100, 1));
  EXPECT_EQ(delivered[1].sequence, 101u);
  EXPECT_EQ(delivered[2].flags, kFinAck);
  EXPECT_EQ(delivered[2].sequence, 201u) << "the FIN follows the last byte";
  EXPECT_EQ(delivered[2].acknowledgement, 700u);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(key, &row), 1);
  EXPECT_EQ(row.state, ConnClosed);
  StopWorkers();
  EXPECT_TRUE(phone_->RelayMessages().empty()) << "the phone closed it: no RelayClose";
}

// The relay stream ends (the phone application's stream closed) while a connection drains: the
// phone has forgotten it, so the host gets a reset, never a FIN. A worker's pass reads the row
// and the queue under the record's lock; were the queue taken away outside that lock, a pass
// could see the row still draining with nothing queued and close it with a FIN, passing the
// dropped tail off as a clean end.
TEST_F(DeliveryWorkerTest, TheStreamsEndResetsADrainingConnectionInsteadOfClosingIt) {
  const RelayKey key = DefaultKey();
  PutRow(key, {700, 1, ConnEstablished, 64240, 0});  // the host's window is shut: data waits
  Bytes data = PhoneMessageBytes(key, RelayTcpData, Filled(100));
  Bytes closed = PhoneMessageBytes(key, RelayClosed);
  ASSERT_TRUE(HandleRelayMessage(data.data(), static_cast<std::uint32_t>(data.size())));
  ASSERT_TRUE(HandleRelayMessage(closed.data(), static_cast<std::uint32_t>(closed.size())));
  ASSERT_EQ(GetConnectionState(key), ConnDraining);
  ASSERT_TRUE(WaitPasses(2));

  std::shared_ptr<Connection> c = relay_test::RecordOf(key);
  phone_->QueueClse();
  std::thread loop;
  {
    MutexLock hold(c->lock);  // as a worker's pass holds it
    loop = std::thread([] { RelayReceiveLoop(); });
    // The old stream's end must wait for the pass: neither the queue nor the row may change
    // under it. (The loop reaches the record within milliseconds; a second is a wide bound.)
    EXPECT_FALSE(WaitUntil([&] { return CountBufferedMessages(key) == 0; }, 1000))
        << "the queue was dropped while a pass held the record";
    EXPECT_EQ(GetConnectionState(key), ConnDraining);
  }
  loop.join();
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  auto delivered = TakeDelivered();
  ASSERT_FALSE(delivered.empty());
  for (const relay_test::Delivered& d : delivered) EXPECT_FALSE(d.flags & kTcpFin);
  EXPECT_EQ(delivered.back().flags, kTcpRst | kTcpAck);
  EXPECT_EQ(delivered.back().sequence, 1u) << "at the first byte the host did not get";
  EXPECT_EQ(CountBufferedMessages(key), 0);
  EXPECT_EQ(GetConnectionState(key), ConnClosed);
}

// A host that is asked for its window and says nothing is gone: the rest is dropped with a
// reset.
TEST_F(DeliveryWorkerTest, CloseToASilentHostDropsTheRestWithAReset) {
  SetSilentHostLimit(50);
  const RelayKey key = DefaultKey();
  PutRow(key, {700, 1, ConnEstablished, 64240, 0});  // the window is shut and never opens
  Bytes data = PhoneMessageBytes(key, RelayTcpData, Filled(100));
  Bytes closed = PhoneMessageBytes(key, RelayClosed);
  ASSERT_TRUE(HandleRelayMessage(data.data(), static_cast<std::uint32_t>(data.size())));
  ASSERT_TRUE(HandleRelayMessage(closed.data(), static_cast<std::uint32_t>(closed.size())));
  ASSERT_TRUE(WaitDelivered(2));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].flags, kTcpAck) << "first the host is asked for its window";
  EXPECT_EQ(delivered[0].sequence, 0u);
  EXPECT_EQ(delivered[1].flags, kTcpRst | kTcpAck) << "a FIN would hide the missing tail";
  EXPECT_EQ(delivered[1].sequence, 1u) << "at the first byte the host did not get";
  EXPECT_EQ(CountBufferedMessages(key), 0);
  EXPECT_EQ(GetConnectionState(key), ConnClosed);
}

// --- Data from the phone before the host acknowledged the SYN+ACK ---------------------------

TEST_F(DeliveryWorkerTest, EarlyDataReachesTheHostOnceTheHandshakeCompletes) {
  const RelayKey key = DefaultKey();
  relay_test::HostSegment syn;
  syn.flags = kTcpSyn;
  syn.sequence = 0x7000;
  Bytes packet = relay_test::HostTcp(syn);
  RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  Bytes connected = PhoneMessageBytes(key, RelayConnected);
  Bytes banner = PhoneMessageBytes(key, RelayTcpData, Filled(30, 1));
  Bytes more = PhoneMessageBytes(key, RelayTcpData, Filled(40, 2));
  ASSERT_TRUE(HandleRelayMessage(connected.data(), static_cast<std::uint32_t>(connected.size())));
  ASSERT_TRUE(HandleRelayMessage(banner.data(), static_cast<std::uint32_t>(banner.size())));
  ASSERT_EQ(adapter_.delivered_total(), 1u) << "only the SYN+ACK before the host's ACK";

  relay_test::HostSegment ack;
  ack.flags = kTcpAck;
  ack.sequence = 0x7001;
  ack.acknowledgement = 1;
  ack.window = 64240;
  packet = relay_test::HostTcp(ack);
  RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  ASSERT_TRUE(HandleRelayMessage(more.data(), static_cast<std::uint32_t>(more.size())));

  ASSERT_TRUE(WaitDelivered(3));
  auto delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].flags, kTcpSyn | kTcpAck);
  EXPECT_EQ(delivered[0].sequence, 0u);
  EXPECT_EQ(delivered[1].sequence, 1u) << "the first byte after the SYN+ACK";
  EXPECT_EQ(delivered[1].acknowledgement, 0x7001u);
  EXPECT_EQ(delivered[1].payload, Filled(30, 1));
  EXPECT_EQ(delivered[2].sequence, 31u);
  EXPECT_EQ(delivered[2].payload, Filled(40, 2));

  // Once that queue is empty the connection is back to direct delivery.
  ASSERT_TRUE(WaitUntil([&] { return !DeliveryWorkerRunning(key); }));
  Bytes direct = PhoneMessageBytes(key, RelayTcpData, Filled(50, 3));
  ASSERT_TRUE(HandleRelayMessage(direct.data(), static_cast<std::uint32_t>(direct.size())));
  delivered = TakeDelivered();
  ASSERT_EQ(delivered.size(), 1u) << "delivered during the call, not by a worker";
  EXPECT_EQ(delivered[0].sequence, 71u);
}

// A port the host uses again after the phone closed it connects again in the same run.
TEST_F(DeliveryWorkerTest, AClosedKeyConnectsAgain) {
  const RelayKey key = DefaultKey();
  for (std::uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    relay_test::HostSegment syn;
    syn.flags = kTcpSyn;
    syn.sequence = 1000 * (round + 1);
    Bytes packet = relay_test::HostTcp(syn);
    EXPECT_EQ(RelayOutboundPacket(packet.data(), static_cast<std::uint32_t>(packet.size())), 0u);
    EXPECT_EQ(phone_->RelayMessages().back(), relay_test::ProgramMessage(key, 6, {}));
    Bytes connected = PhoneMessageBytes(key, RelayConnected);
    ASSERT_TRUE(HandleRelayMessage(connected.data(), static_cast<std::uint32_t>(connected.size())));
    auto delivered = TakeDelivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].acknowledgement, syn.sequence + 1);
    Bytes closed = PhoneMessageBytes(key, RelayClosed);
    ASSERT_TRUE(HandleRelayMessage(closed.data(), static_cast<std::uint32_t>(closed.size())));
    EXPECT_EQ(TakeDelivered().size(), 1u);
    EXPECT_EQ(GetConnectionState(key), ConnClosed);
  }
  EXPECT_EQ(phone_->RelayMessages().size(), 2u);
}

}  // namespace
}  // namespace kavlen
