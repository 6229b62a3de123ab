#include "app/pump.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "adapter/memory_adapter.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

class FakeLink : public LinkSocket {
 public:
  bool Write(const std::uint8_t* frame, std::uint32_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.emplace_back(frame, frame + length);
    written_.Set();
    return !fail_;
  }
  void ShutdownAndClose() override {}
  std::vector<std::vector<std::uint8_t>> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }
  bool WaitFrames(std::size_t n) {
    std::uint64_t deadline = MonotonicMs() + 10000;
    while (frames().size() < n) {
      if (MonotonicMs() > deadline) return false;
      written_.Wait(50);
      written_.Reset();
    }
    return true;
  }
  void set_fail(bool fail) { fail_ = fail; }

 private:
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> frames_;
  Event written_{Event::Mode::kManualReset};
  std::atomic<bool> fail_{false};
};

std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t fill = 0x45) {
  std::vector<std::uint8_t> p(size, fill);
  p[0] = 0x45;
  return p;
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    ReadOverlapped = &record_;
    ConnectionType = kBlackBerryUsb;
    LinkDown = false;
    links_.channel_client = &link_;
  }
  void TearDown() override {
    StopEvent().Set();
    if (pump_.joinable()) pump_.join();
    BluetoothSocket = nullptr;
    SerialLinkPort = nullptr;
    AdapterDevice = nullptr;
    ReadOverlapped = nullptr;
  }
  void StartPump() {
    pump_ = std::thread([this] {
      OutboundPump(links_);
      pump_ended_.Set();
    });
  }
  bool PumpEnds() { return pump_ended_.Wait(10000); }

  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  FakeLink link_;
  PumpLinks links_;
  std::thread pump_;
  Event pump_ended_{Event::Mode::kManualReset};
};

TEST_F(PumpTest, SendsEachPacketAsOneFrameAndCountsIt) {
  StartPump();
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
  StartPump();
  adapter_.HostSends({});
  adapter_.HostSends(Packet(40));
  ASSERT_TRUE(link_.WaitFrames(1));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  EXPECT_EQ(link_.frames().size(), 1u);
  EXPECT_EQ(link_.frames()[0].size(), 44u);
  EXPECT_EQ(PacketsSent.load(), 1u);
}

TEST_F(PumpTest, StopsOnStopEventWhileAReadIsPending) {
  StartPump();
  StopEvent().Set();
  EXPECT_TRUE(PumpEnds());
  EXPECT_TRUE(link_.frames().empty());
}

TEST_F(PumpTest, StopsWhenAnAdapterReadFails) {
  adapter_.FailReads(31);
  StartPump();
  EXPECT_TRUE(PumpEnds());
  EXPECT_EQ(PacketsSent.load(), 0u);
}

TEST_F(PumpTest, AFailedLinkWriteStopsThePumpUncounted) {
  link_.set_fail(true);
  StartPump();
  adapter_.HostSends(Packet(60));
  EXPECT_TRUE(PumpEnds());
  EXPECT_EQ(link_.frames().size(), 1u);
  EXPECT_EQ(PacketsSent.load(), 0u);
}

TEST_F(PumpTest, HoldsPacketsWhileTheLinkIsDown) {
  LinkDown = true;
  StartPump();
  adapter_.HostSends(Packet(60));
  // The packet was read (the adapter has nothing left) but must not reach the link.
  SleepMs(300);
  EXPECT_TRUE(link_.frames().empty());
  LinkDown = false;
  EXPECT_TRUE(link_.WaitFrames(1));
}

TEST_F(PumpTest, HeldPacketIsHandedOnOnceKeepRunningIsClearedAndAFailingWriteEndsThePump) {
  LinkDown = true;
  link_.set_fail(true);
  StartPump();
  adapter_.HostSends(Packet(60));
  SleepMs(200);
  KeepRunning = false;  // LinkDown stays set
  EXPECT_TRUE(PumpEnds());
  EXPECT_EQ(link_.frames().size(), 1u);
}

// A phone unplugged for good leaves the link down, and closing the window only signals
// StopEvent (KeepRunning stays set): the pump holding a packet must still end.
TEST_F(PumpTest, StopEventEndsThePumpWhileAPacketWaitsForTheLink) {
  LinkDown = true;
  StartPump();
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

TEST_F(PumpTest, BluetoothSocketTakesPrecedenceOverOtherLinks) {
  FakeLink socket;
  BluetoothSocket = &socket;
  ConnectionType = kAndroidUsb;
  bool relay_called = false;
  links_.relay = [&](std::uint8_t*, std::uint32_t) -> std::optional<std::uint32_t> {
    relay_called = true;
    return 0;
  };
  StartPump();
  adapter_.HostSends(Packet(100));
  ASSERT_TRUE(socket.WaitFrames(1));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  EXPECT_FALSE(relay_called);
  EXPECT_TRUE(link_.frames().empty());
}

TEST_F(PumpTest, SerialPortIsUsedBeforeTheChannelClient) {
  FakeLink serial;
  SerialLinkPort = &serial;
  StartPump();
  adapter_.HostSends(Packet(100));
  ASSERT_TRUE(serial.WaitFrames(1));
  EXPECT_TRUE(link_.frames().empty());
}

TEST_F(PumpTest, AndroidRelayDecidesWhatIsCounted) {
  ConnectionType = kAndroidUsb;
  std::vector<std::uint32_t> seen;
  std::mutex seen_lock;
  Event relayed(Event::Mode::kManualReset);
  // First packet: no count; second: counted with a smaller length.
  links_.relay = [&](std::uint8_t* packet, std::uint32_t length) -> std::optional<std::uint32_t> {
    std::lock_guard<std::mutex> hold(seen_lock);
    EXPECT_EQ(packet[0], 0x45);
    seen.push_back(length);
    if (seen.size() == 2) relayed.Set();
    if (seen.size() == 1) return std::nullopt;
    return 10;
  };
  StartPump();
  adapter_.HostSends(Packet(40));
  adapter_.HostSends(Packet(90));
  ASSERT_TRUE(relayed.Wait(10000));
  StopEvent().Set();
  ASSERT_TRUE(PumpEnds());
  std::lock_guard<std::mutex> hold(seen_lock);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{40, 90}));
  EXPECT_EQ(PacketsSent.load(), 1u);
  EXPECT_EQ(BytesSent.load(), 14.0f);
  EXPECT_TRUE(link_.frames().empty());
}

// The relay hears each time a read does not complete at once, before the pump waits: it sends
// then what it held back during a burst. (The memory adapter, like an overlapped read, never
// completes a read at once, so it hears before every packet and after the last.)
TEST_F(PumpTest, TheRelayHearsWhenNoPacketWaits) {
  ConnectionType = kAndroidUsb;
  std::vector<std::string> seen;
  std::mutex seen_lock;
  Event idle(Event::Mode::kManualReset);
  links_.relay = [&](std::uint8_t*, std::uint32_t length) -> std::optional<std::uint32_t> {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(std::to_string(length));
    return length;
  };
  links_.idle = [&] {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back("idle");
    idle.Set();
  };
  adapter_.HostSends(Packet(40));
  adapter_.HostSends(Packet(90));
  StartPump();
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
