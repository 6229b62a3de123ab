#include "android/relay/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "android/relay/connection_store.h"
#include "base/event.h"

namespace kavlen {
namespace {

using Bytes = std::vector<std::uint8_t>;

RelayKey Key(std::uint16_t local) {
  return RelayKey::FromHostOrder(0xCB007105, 80, local);
}

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenConnectionStateStore());
    ForgetAllConnections();
  }
  void TearDown() override {
    ForgetAllConnections();
    CloseConnectionStateStore();
    SetLinkQueueBounds(0, 0);
  }
};

TEST_F(ConnectionTableTest, HostWindowEdgeOnlyMovesForward) {
  auto c = StartConnection(Key(777), 1, 0);
  auto other = StartConnection(Key(778), 1, 0);
  MutexLock hold_c(c->lock);
  EXPECT_FALSE(c->FitsWindow(1, 0)) << "nothing fits before the host acknowledged";
  struct Step {
    bool note;  // true: the host acknowledged a with window b; false: does [a, a + b) fit?
    std::uint32_t a, b;
    bool fits;
  };
  const Step steps[] = {
      {true, 1000, 500, false},  {false, 1000, 500, true},
      {false, 1000, 501, false}, {false, 1400, 100, true},
      {true, 900, 500, false},   {false, 1000, 500, true},  // an older edge is ignored
      {true, 1200, 100, false},  {false, 1000, 500, true},  // so is a shrinking one
      {true, 2000, 1000, false}, {false, 2500, 500, true},
  };
  for (const Step& step : steps) {
    if (step.note) {
      c->NoteHostWindow(step.a, static_cast<std::uint16_t>(step.b));
    } else {
      EXPECT_EQ(c->FitsWindow(step.a, step.b), step.fits) << step.a << " + " << step.b;
      MutexLock hold_other(other->lock);
      EXPECT_FALSE(other->FitsWindow(step.a, step.b)) << "each connection has its own edge";
    }
  }
  EXPECT_EQ(c->WindowRoom(2500), 500u);
  EXPECT_EQ(c->WindowRoom(3100), 0u) << "past the edge there is no room";
  // Sequence numbers wrap around.
  MutexLock hold_other(other->lock);
  other->NoteHostWindow(0xFFFFFF00, 0x200);
  EXPECT_TRUE(other->FitsWindow(0xFFFFFFF0, 0x110));
  EXPECT_FALSE(other->FitsWindow(0xFFFFFFF0, 0x111));
  other->NoteHostWindow(0x80, 0x100);
  EXPECT_TRUE(other->FitsWindow(0x100, 0x80)) << "an edge past the wrap is ahead";
}

// A late acknowledgement noted on the old record of a key must not carry over to the next
// connection on the key, nor may bytes the old one queued.
TEST_F(ConnectionTableTest, ANewConnectionOnAKeyStartsWithNothingOfTheOld) {
  auto old = StartConnection(Key(777), 1, 0);
  {
    MutexLock hold(old->lock);
    old->NoteHostWindow(1, 60000);
    old->NoteWritten(500);
    old->CountQueued(300);
  }
  EXPECT_EQ(LinkQueuedBytes(), 300u);
  auto fresh = StartConnection(Key(777), 5, 77);
  EXPECT_EQ(FindConnection(Key(777)), fresh);
  {
    MutexLock hold(old->lock);
    EXPECT_TRUE(old->forgotten) << "whoever still holds the old record sends nothing more";
    old->NoteHostWindow(1, 60000);  // late
  }
  MutexLock hold(fresh->lock);
  EXPECT_FALSE(fresh->FitsWindow(1, 1));
  EXPECT_EQ(fresh->SeqToHost(), 77u);
  EXPECT_EQ(fresh->seq_from_host, 5u);
  EXPECT_EQ(fresh->largest_wnd_from_host, 0);
  EXPECT_EQ(LinkQueuedBytes(), 0u) << "the old record's bytes left the budget with it";
}

TEST_F(ConnectionTableTest, ForgettingDropsTheQueueAndLeavesTheTable) {
  const RelayKey key = Key(777);
  ASSERT_EQ(InsertConnection(key, 1, 0), 1);
  auto c = StartConnection(key, 1, 0);
  {
    MutexLock hold(c->lock);
    const Bytes message(20, 7);
    ASSERT_EQ(AddBufferedMessage(key, c->PositionOf(1000), message.data(), 20), 1);
    c->CountQueued(7);
    ForgetConnection(*c);
  }
  EXPECT_EQ(FindConnection(key), nullptr);
  EXPECT_EQ(CountBufferedMessages(key), 0);
  EXPECT_EQ(LinkQueuedBytes(), 0u);
}

// A key's queue positions keep their order however the 32-bit sequence numbers wrap.
TEST_F(ConnectionTableTest, QueuePositionsUnwrapSequenceNumbers) {
  auto c = StartConnection(Key(777), 1, 0);
  MutexLock hold(c->lock);
  const std::uint32_t numbers[] = {0x7FFFFF00, 0x80000100, 0xFFFFFF00, 0x00000100, 0x00001000};
  std::uint64_t last = 0;
  for (std::uint32_t n : numbers) {
    const std::uint64_t position = c->PositionOf(n);
    EXPECT_EQ(static_cast<std::uint32_t>(position), n);
    EXPECT_GT(position, last) << std::hex << n;
    last = position;
  }
}

// What holds the relay stream back: only the bytes of connections whose hosts take data. A
// connection whose host has taken nothing for a while counts as spill, and the one holding the
// most is named for the cut.
TEST_F(ConnectionTableTest, StalledConnectionsCountAsSpillNotAsTheLinksLoad) {
  auto taking = StartConnection(Key(777), 1, 0);
  auto paused = StartConnection(Key(778), 1, 0);
  auto small = StartConnection(Key(779), 1, 0);
  const std::uint64_t now = MonotonicMs();
  {
    MutexLock hold(taking->lock);
    taking->CountQueued(1000);
    taking->progress_ms = now;
  }
  {
    MutexLock hold(paused->lock);
    paused->CountQueued(5000);
    paused->progress_ms = now - kStalledMs;
  }
  {
    MutexLock hold(small->lock);
    small->CountQueued(200);
    small->progress_ms = now - 10 * kStalledMs;
  }
  LinkQueueState state = LookAtLinkQueue();
  EXPECT_EQ(state.taking, 1000u);
  EXPECT_EQ(state.stalled, 5200u);
  EXPECT_EQ(state.largest_stalled, paused);
  EXPECT_EQ(LinkQueuedBytes(), 6200u);
  {
    MutexLock hold(paused->lock);
    paused->CountQueued(-5000);
  }
  state = LookAtLinkQueue();
  EXPECT_EQ(state.stalled, 200u);
  EXPECT_EQ(state.largest_stalled, small);
}

}  // namespace
}  // namespace kavlen
