// Serial port frame I/O: frames cut out of COM port reads however they arrive, the count's
// bound, the connection's end, and the write operation's ways to fail.
#include "bluetooth/serial_port.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapter/memory_adapter.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "tests/bluetooth/support/fake_stacks.h"

namespace kavlen {
namespace {

using namespace kavlen::testing;

// Runs the receive loop over a scripted COM port: the script's pieces come in as reads, the loop
// cuts frames out of them, and the packets land in an in-memory adapter where the tests collect
// them. The adapter and its write record are reached through process-wide pointers, which SetUp
// aims at the fixture's members before any loop runs. A run needs the port marked connected and
// opened first; it ends when the used-up script marks the port disconnected, unless a test ends it
// sooner.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    script_ = std::make_shared<ByteScript>();
    // Used up, the phone's stack reports the end as a real one does.
    script_->at_end = [this] { port_.SppState = kSppStateDisconnected; };
  }
  void TearDown() override {
    // The pointers outlive the fixture, so they are cleared before the members they point to are
    // destroyed.
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
  }
  // Opens the port on the script and runs the loop to its end.
  void RunLoop() {
    // The end of an earlier script leaves the state disconnected, and reads then fail at once, so
    // each run has to mark the port connected again.
    port_.SppState = kSppStateConnected;
    ASSERT_TRUE(port_.OpenComPort());
    SerialReceiveLoop(port_, &capacity_);
  }

  MemoryAdapter adapter_;
  AdapterRecord record_;
  std::shared_ptr<ByteScript> script_;
  std::vector<std::string> opened_;
  // The opener looks at script_ when it is called, so a test can put in a new script and reopen
  // the same port. The port is declared after the script and the list of names, and so is
  // destroyed before them.
  SerialPortBlock port_{[this](const std::string& name) -> std::unique_ptr<ComDevice> {
    opened_.push_back(name);
    return std::make_unique<FakeComDevice>(script_);
  }};
  // The loop stores its receive buffer's size here, which lets the tests see whether the buffer
  // grew.
  std::size_t capacity_ = 0;
};

// Each frame is a 4-byte count and its packet, so the three take 64, 1504 and 44 bytes. The second
// starts at offset 64 and ends at 1568, which is where the cuts below come from.
TEST_F(SerialPortTest, FramesAreCutOutHoweverTheReadsBringThem) {
  const Bytes a = Packet(60, 1), b = Packet(1500, 2), c = Packet(40, 3);
  const Bytes all = Join({Frame(a), Frame(b), Frame(c)});
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // where one read ends and the next begins
  };
  const Case cases[] = {
      {"all three in one read", {}},
      {"split inside the first count field", {2}},
      {"split after each count byte", {1, 2, 3, 4, 5}},
      {"split inside the second count field", {64 + 3}},
      {"one byte per read near a frame's end", {1563, 1564, 1565, 1566}},
      {"the second frame's last byte alone", {64 + 1504 - 1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The packet and byte counters are process-wide. Left alone, the second case would find 6
    // packets instead of 3.
    ResetProcessState();
    script_ = std::make_shared<ByteScript>();
    script_->at_end = [this] { port_.SppState = kSppStateDisconnected; };
    std::size_t from = 0;
    for (std::size_t cut : test.cuts) {
      script_->Add(Bytes(all.begin() + from, all.begin() + cut));
      // An empty piece is a read of 0 bytes. The loop must keep the part of a frame it already
      // holds and read on, not take this for the end.
      script_->Add({});  // a time-out between the pieces
      from = cut;
    }
    script_->Add(Bytes(all.begin() + from, all.end()));
    RunLoop();
    EXPECT_EQ(adapter_.TakeDelivered(), (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(PacketsReceived.load(), 3u);
    // Only packet bytes count, 60 + 1500 + 40; the three count fields are left out.
    EXPECT_EQ(BytesReceived.load(), 1600.0f);
  }
}

TEST_F(SerialPortTest, SeveralFramesInOneReadAreAllDeliveredBeforeTheNextRead) {
  script_->Add(Join({Frame(Packet(20, 1)), Frame(Packet(30, 2))}));
  script_->Add(Frame(Packet(40, 3)));
  std::size_t delivered_before_second_read = 0;
  // The hook sees the adapter as the second read begins, so a complete frame held back until more
  // bytes came would show up as a number below 2.
  script_->on_read = [&](int number) {
    if (number == 2) delivered_before_second_read = adapter_.delivered_total();
  };
  RunLoop();
  EXPECT_EQ(adapter_.TakeDelivered().size(), 3u);
  EXPECT_EQ(delivered_before_second_read, 2u);
}

TEST_F(SerialPortTest, AFrameLargerThanTheBufferGrowsItToExactlyTheFrameAndItStays) {
  const Bytes big = Packet(200000, 9);
  script_->Add(Join({Frame(big), Frame(Packet(10, 1))}));
  RunLoop();
  auto delivered = adapter_.TakeDelivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], big);
  // 200000 bytes of packet and 4 of count; the 14-byte frame that follows does not shrink the
  // buffer again.
  EXPECT_EQ(capacity_, 200004u);
}

TEST_F(SerialPortTest, ACountBeyondTheBoundEndsTheConnectionWithoutGrowing) {
  // One above the bound is the smallest count refused. The good frame before it is still
  // delivered.
  script_->Add(Join({Frame(Packet(10, 1)), Count(kLinkFrameMaxCount + 1), Packet(100, 2)}));
  script_->Add(Frame(Packet(10, 3)));  // never read
  port_.SppState = kSppStateConnected;
  ASSERT_TRUE(port_.OpenComPort());
  EXPECT_EQ(SerialReceiveLoop(port_, &capacity_).why, FramesEnd::kTooLarge);
  EXPECT_EQ(adapter_.TakeDelivered().size(), 1u);
  EXPECT_EQ(capacity_, kReceiveBufferInitial);
  EXPECT_EQ(port_.SppState.load(), kSppStateConnected);  // ended by the loop, not the stack
}

TEST_F(SerialPortTest, AnEmptyFrameCarriesNoPacketAndTheStreamStaysInStep) {
  // A count of zero is a whole frame of 4 bytes. The loop steps over it to the next count, and
  // neither the adapter nor the packet counter sees it.
  script_->Add(Join({Count(0), Frame(Packet(30, 4))}));
  RunLoop();
  EXPECT_EQ(adapter_.TakeDelivered(), std::vector<Bytes>{Packet(30, 4)});
  EXPECT_EQ(PacketsReceived.load(), 1u);
}

TEST_F(SerialPortTest, TheEndOfTheConnectionDropsHalfAFrame) {
  const Bytes frame = Frame(Packet(100, 5));
  // 50 of the frame's 104 bytes arrive: the count and 46 bytes of the packet.
  script_->Add(Bytes(frame.begin(), frame.begin() + 50));
  RunLoop();
  EXPECT_TRUE(adapter_.TakeDelivered().empty());
  // The next read sees the state and fails without reading.
  std::uint8_t byte = 0;
  EXPECT_EQ(port_.ReadComPort(&byte, 0, 1), -1);
}

// What ends the loop, and what it says ended it.
TEST_F(SerialPortTest, AFailedReadADeliveryOrTheProgramsStopEndsTheLoop) {
  struct Case {
    const char* name;
    std::function<void(ByteScript&, MemoryAdapter&, SerialPortBlock&)> arrange;
    FramesEnd why;
    int error;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"a failed read",
       [](ByteScript& script, MemoryAdapter&, SerialPortBlock&) {
         script.Add(Frame(Packet(10, 1)));
         script.AddFailure();
         // Must stay undelivered: a failed read ends the loop even though more data follows.
         script.Add(Frame(Packet(10, 2)));
       },
       FramesEnd::kSourceEnded, 0, 1},
      {"a failed delivery",
       [](ByteScript& script, MemoryAdapter& adapter, SerialPortBlock&) {
         script.Add(Join({Frame(Packet(10, 1)), Frame(Packet(10, 2))}));
         // The adapter's error code comes back in the loop's result. The first packet already
         // fails, so the second is not tried and nothing is counted as received.
         adapter.FailWrites(31);
       },
       FramesEnd::kRequestFailed, 31, 0},
      {"the program stops on an idle connection",
       [](ByteScript& script, MemoryAdapter&, SerialPortBlock&) {
         script.Add(Frame(Packet(10, 1)));
         script.on_read = [](int number) {
           // Read 1 brings the frame and read 2 nothing; the stop is set during read 3, so the
           // loop has to notice it on a connection that brings no data.
           if (number == 3) StopEvent().Set();
         };
         script.Add({});
         script.Add({});
       },
       FramesEnd::kStopped, 0, 1},
      {"the port shut down under the loop",
       [](ByteScript& script, MemoryAdapter&, SerialPortBlock& port) {
         script.Add(Frame(Packet(10, 1)));
         script.on_read = [&port](int number) {
           // The shutdown falls in the second, empty read, so the frame queued behind it is not
           // delivered. StopEvent stays unset, hence the end is the source's and not a stop.
           if (number == 2) port.Shutdown();
         };
         script.Add({});
         script.Add(Frame(Packet(10, 2)));
       },
       FramesEnd::kSourceEnded, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    // The adapter is shared by the cases, so the failure set by an earlier one is cleared here.
    adapter_.FailWrites(0);
    script_ = std::make_shared<ByteScript>();
    // Each case gets its own port because a shutdown lasts: a port once shut down stays unusable
    // even when opened again.
    SerialPortBlock port([this](const std::string&) -> std::unique_ptr<ComDevice> {
      return std::make_unique<FakeComDevice>(script_);
    });
    c.arrange(*script_, adapter_, port);
    port.SppState = kSppStateConnected;
    ASSERT_TRUE(port.OpenComPort());
    FramesEnded ended = SerialReceiveLoop(port);
    EXPECT_EQ(ended.why, c.why);
    EXPECT_EQ(ended.error, c.error);
    EXPECT_EQ(adapter_.TakeDelivered().size(), c.delivered);
    EXPECT_EQ(PacketsReceived.load(), c.delivered);
  }
  adapter_.FailWrites(0);
}

TEST_F(SerialPortTest, ThePortIsNamedByItsNumber) {
  port_.ComPortNumber = 5;
  ASSERT_TRUE(port_.OpenComPort());
  // The number is read at each opening, so a change takes effect the next time the port is opened.
  port_.ComPortNumber = 12;
  ASSERT_TRUE(port_.OpenComPort());
  EXPECT_EQ(opened_, (std::vector<std::string>{"COM5", "COM12"}));
  EXPECT_EQ(ComPortName(255), "COM255");
}

TEST_F(SerialPortTest, WritesFailWithNoPortOrOnStopAndCloseEndsOneUnderWay) {
  const Bytes frame = Frame(Packet(10, 1));
  EXPECT_FALSE(port_.WriteComPort(frame.data(), 14));  // closed
  ASSERT_TRUE(port_.OpenComPort());
  EXPECT_TRUE(port_.WriteComPort(frame.data(), 14));
  EXPECT_EQ(script_->Writes(), std::vector<Bytes>{frame});

  // This switch is static and holds the writes of every fake device, so it has to be turned off
  // again before the writes further down.
  FakeComDevice::hold_writes = true;
  auto blocked =
      std::async(std::launch::async, [&] { return port_.WriteComPort(frame.data(), 14); });
  // Still waiting after 50 ms, the write is taken to be under way, so the close below meets a
  // write in progress.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  port_.CloseComPort();
  // If closing did not release the writer, this would wait forever.
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(port_.is_open());

  ASSERT_TRUE(port_.OpenComPort());
  auto stopped =
      std::async(std::launch::async, [&] { return port_.WriteComPort(frame.data(), 14); });
  // Nothing waits for the write to begin, so the stop may come before it or during it; the write
  // fails either way.
  StopEvent().Set();
  EXPECT_FALSE(stopped.get());
  FakeComDevice::hold_writes = false;

  // Shut down (the link's stop), the port takes no write, not even on a port opened later.
  ResetProcessState();
  ASSERT_TRUE(port_.OpenComPort());
  // The port writes again once the process state is reset, so a stop leaves no mark on the port
  // itself, unlike the shutdown that follows.
  EXPECT_TRUE(port_.WriteComPort(frame.data(), 14));
  port_.Shutdown();
  EXPECT_FALSE(port_.WriteComPort(frame.data(), 14));
  ASSERT_TRUE(port_.OpenComPort());
  EXPECT_FALSE(port_.WriteComPort(frame.data(), 14));
}

}  // namespace
}  // namespace kavlen
