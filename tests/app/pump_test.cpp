#include "app/pump.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "adapter/memory_adapter.h"
#include "app/link_supervisor.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"
#include "tests/fakes/test_link.h"

namespace kavlen {
namespace {

std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t fill = 0x45) {
  std::vector<std::uint8_t> p(size, fill);
  p[0] = 0x45;
  return p;
}

// A link whose frames go to the connection published in its slot, as the frame links' do; it
// records what became of each.
class SlotLink final : public Link {
 public:
  ~SlotLink() override { Join(); }
  int Run() override { return 0; }
  LinkUp Poll() override { return LinkUp::kUp; }
  LinkFace Face() const override { return {}; }
  SendOutcome Send(std::uint8_t* frame, std::uint32_t count) override {
    SendOutcome outcome = Link::Send(frame, count);
    {
      std::lock_guard<std::mutex> hold(lock_);
      outcomes_.push_back(outcome.kind);
    }
    sent_.Set();
    return outcome;
  }
  std::vector<SendOutcome::Kind> outcomes() {
    std::lock_guard<std::mutex> hold(lock_);
    return outcomes_;
  }
  bool WaitSends(std::size_t n) {
    for (std::uint64_t end = MonotonicMs() + 10000; outcomes().size() < n;) {
      if (MonotonicMs() > end) return false;
      sent_.Wait(50);
      sent_.Reset();
    }
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<SendOutcome::Kind> outcomes_;
  Event sent_{Event::Mode::kManualReset};
};

// One connection: takes frames until told to fail.
class Connection final : public FrameWriter {
 public:
  bool WriteFrame(const std::uint8_t*, std::uint32_t) override { return !fail; }
  void Shutdown() override {}
  std::atomic<bool> fail{false};
};

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    ReadOverlapped = &record_;
    LinkDown = false;
  }
  void TearDown() override {
    StopEvent().Set();
    if (pump_.joinable()) pump_.join();
    AdapterDevice = nullptr;
    ReadOverlapped = nullptr;
  }
  void StartPump(Link& link) {
    pump_ = std::thread([this, &link] {
      OutboundPump(link);
      pump_ended_.Set();
    });
  }
  // The pump has ended, and its thread is waited for: a link the test made may go.
  bool PumpEnds() {
    if (!pump_ended_.Wait(10000)) return false;
    pump_.join();
    return true;
  }

  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  TestLink link_;
  std::thread pump_;
  Event pump_ended_{Event::Mode::kManualReset};
};

TEST_F(PumpTest, SendsEachPacketAsOneFrameAndCountsIt) {
  StartPump(link_);
  std::vector<std::uint8_t> packet = Packet(1500, 0x11);
  adapter_.HostSends(packet);
  ASSERT_TRUE(link_.WaitFrames(1));
  StopEvent().Set();  // the pump counts the packet before it reads again, then stops
  ASSERT_TRUE(PumpEnds());
  std::vector<std::uint8_t> frame = link_.frames()[0];
  ASSERT_EQ(frame.size(), 1504u);
  EXPECT_EQ(GetFrameCount(frame.data()), 1500u);  // little-endian count: dc 05 00 00
  EXPECT_EQ(frame[0], 0xdc);
  EXPECT_EQ(frame[1], 0x05);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 4));
  EXPECT_EQ(PacketsSent.load(), 1u);
  EXPECT_EQ(BytesSent.load(), 1504.0f);
  EXPECT_EQ(ui_.Text(kControlPacketsSent), "1");
  EXPECT_EQ(ui_.Text(kControlDataSent), "0.001");
}

TEST_F(PumpTest, ZeroLengthCompletionIsNeitherSentNorCounted) {
  StartPump(link_);
  adapter_.HostSends({});
  adapter_.HostSends(Packet(40));
  ASSERT_TRUE(link_.WaitFrames(1));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  EXPECT_EQ(link_.frames().size(), 1u);
  EXPECT_EQ(link_.frames()[0].size(), 44u);
  EXPECT_EQ(PacketsSent.load(), 1u);
}

TEST_F(PumpTest, StopsOnStopEventOrAFailedAdapterRead) {
  StartPump(link_);
  StopEvent().Set();
  EXPECT_TRUE(PumpEnds());

  ResetProcessState();
  pump_ended_.Reset();
  adapter_.FailReads(31);
  StartPump(link_);
  EXPECT_TRUE(PumpEnds());
  EXPECT_TRUE(link_.frames().empty());
  EXPECT_EQ(PacketsSent.load(), 0u);
}

// Only what the link sent is counted: a frame it lost leaves the counters alone and the pump
// goes on; a frame refused because the program stops ends the pump.
TEST_F(PumpTest, OnlyFramesTheLinkSentAreCounted) {
  struct Case {
    const char* name;
    SendOutcome::Kind outcome;
    bool pump_goes_on;
  };
  const Case cases[] = {
      {"sent", SendOutcome::Kind::kSent, true},
      {"lost between connections", SendOutcome::Kind::kNotSent, true},
      {"refused: the program stops", SendOutcome::Kind::kStop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    LinkDown = false;
    pump_ended_.Reset();
    TestLink link;
    link.outcome = c.outcome;
    StartPump(link);
    adapter_.HostSends(Packet(60));
    if (c.pump_goes_on) adapter_.HostSends(Packet(70));
    if (c.pump_goes_on) {
      ASSERT_TRUE(link.WaitFrames(2));
      EXPECT_FALSE(pump_ended_.IsSet());
      StopEvent().Set();
    }
    ASSERT_TRUE(PumpEnds());
    std::uint32_t counted = c.outcome == SendOutcome::Kind::kSent ? 2u : 0u;
    EXPECT_EQ(PacketsSent.load(), counted);
    EXPECT_EQ(BytesSent.load(), counted ? 64.0f + 74.0f : 0.0f);
    EXPECT_EQ(link.frames().size(), c.pump_goes_on ? 2u : 1u);
  }
}

// The frame links' slot as the pump meets it: a frame with no connection published, or one the
// connection fails, is not counted and the pump goes on; the connection's frames are.
TEST_F(PumpTest, FramesLostBetweenConnectionsAreNotCounted) {
  SlotLink link;
  StartPump(link);
  auto connection = std::make_shared<Connection>();
  adapter_.HostSends(Packet(50));  // no connection yet
  ASSERT_TRUE(link.WaitSends(1));
  ASSERT_TRUE(link.slot().Publish(connection));
  adapter_.HostSends(Packet(20));
  ASSERT_TRUE(link.WaitSends(2));
  connection->fail = true;
  adapter_.HostSends(Packet(30));
  ASSERT_TRUE(link.WaitSends(3));
  connection->fail = false;
  adapter_.HostSends(Packet(40));
  ASSERT_TRUE(link.WaitSends(4));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  using Kind = SendOutcome::Kind;
  EXPECT_EQ(link.outcomes(),
            (std::vector<Kind>{Kind::kNotSent, Kind::kSent, Kind::kNotSent, Kind::kSent}));
  EXPECT_EQ(PacketsSent.load(), 2u);
  EXPECT_EQ(BytesSent.load(), 24.0f + 44.0f);
}

TEST_F(PumpTest, HoldsPacketsWhileTheLinkIsDown) {
  LinkDown = true;
  StartPump(link_);
  adapter_.HostSends(Packet(60));
  // The packet was read (the adapter has nothing left) but must not reach the link.
  SleepMs(300);
  EXPECT_TRUE(link_.frames().empty());
  LinkDown = false;
  EXPECT_TRUE(link_.WaitFrames(1));
}

// A held packet is handed on once KeepRunning is cleared, and the link's answer then ends the
// pump.
TEST_F(PumpTest, AHeldPacketGoesToTheLinkOnceKeepRunningIsCleared) {
  LinkDown = true;
  link_.outcome = SendOutcome::Kind::kStop;
  StartPump(link_);
  adapter_.HostSends(Packet(60));
  std::uint64_t deadline = MonotonicMs() + 10000;
  while (adapter_.waiting() > 0 && MonotonicMs() < deadline) SleepMs(5);
  ASSERT_EQ(adapter_.waiting(), 0u);  // the pump took the packet and holds it
  KeepRunning = false;                // LinkDown stays set
  EXPECT_TRUE(PumpEnds());
  EXPECT_EQ(link_.frames().size(), 1u);
}

// A phone unplugged for good leaves the link down, and closing the window only signals
// StopEvent (KeepRunning stays set): the pump holding a packet must still end.
TEST_F(PumpTest, StopEventEndsThePumpWhileAPacketWaitsForTheLink) {
  LinkDown = true;
  StartPump(link_);
  adapter_.HostSends(Packet(60));
  std::uint64_t deadline = MonotonicMs() + 10000;
  while (adapter_.waiting() > 0 && MonotonicMs() < deadline) SleepMs(5);
  ASSERT_EQ(adapter_.waiting(), 0u);  // the pump took the packet and holds it
  StopEvent().Set();
  bool ended = PumpEnds();
  KeepRunning = false;  // a pump that missed StopEvent goes on from here, so the test ends
  EXPECT_TRUE(ended);
  EXPECT_TRUE(link_.frames().empty());  // nothing is written to a link that is down
  EXPECT_EQ(PacketsSent.load(), 0u);
}

TEST_F(PumpTest, AndroidRelayDecidesWhatIsCounted) {
  std::vector<std::uint32_t> seen;
  std::mutex seen_lock;
  Event relayed(Event::Mode::kManualReset);
  AndroidLinkSteps steps;
  // First packet: no count; second: counted with a smaller length.
  steps.relay_outbound = [&](std::uint8_t* packet,
                             std::uint32_t length) -> std::optional<std::uint32_t> {
    std::lock_guard<std::mutex> hold(seen_lock);
    EXPECT_EQ(packet[0], 0x45);
    seen.push_back(length);
    if (seen.size() == 2) relayed.Set();
    if (seen.size() == 1) return std::nullopt;
    return 10;
  };
  AndroidLink link(steps);
  StartPump(link);
  adapter_.HostSends(Packet(40));
  adapter_.HostSends(Packet(90));
  ASSERT_TRUE(relayed.Wait(10000));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  std::lock_guard<std::mutex> hold(seen_lock);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 90}));
  EXPECT_EQ(PacketsSent.load(), 1u);
  EXPECT_EQ(BytesSent.load(), 14.0f);
}

// The relay hears each time a read does not complete at once, before the pump waits: it sends
// then what it held back during a burst. (The memory adapter, like an overlapped read, never
// completes a read at once, so it hears before every packet and after the last.)
TEST_F(PumpTest, TheRelayHearsWhenNoPacketWaits) {
  std::vector<std::string> seen;
  std::mutex seen_lock;
  Event idle(Event::Mode::kManualReset);
  AndroidLinkSteps steps;
  steps.relay_outbound = [&](std::uint8_t*, std::uint32_t length) -> std::optional<std::uint32_t> {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(std::to_string(length));
    return length;
  };
  steps.relay_idle = [&] {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back("idle");
    idle.Set();
  };
  AndroidLink link(steps);
  adapter_.HostSends(Packet(40));
  adapter_.HostSends(Packet(90));
  StartPump(link);
  auto count = [&] {
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen.size();
  };
  for (std::uint64_t end = MonotonicMs() + 10000; count() < 5 && MonotonicMs() < end;) {
    idle.Wait(50);
    idle.Reset();
  }
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  std::lock_guard<std::mutex> hold(seen_lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"idle", "40", "idle", "90", "idle"}));
}

}  // namespace
}  // namespace kavlen
