// The inbound half of every LinkFrame link: frames cut from whatever the reads bring, handed
// to the adapter, and the reader's word on what ended it, with each delivery failure's trace
// line exactly as the links' operators know it.
#include "adapter/frame_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "adapter/memory_adapter.h"
#include "process/state.h"
#include "tests/fakes/link_frames.h"

namespace kavlen {
namespace {

using test_frames::Bytes;

using test_frames::Count;
using test_frames::Frame;
using test_frames::Packet;

// A link's reads from a list: each entry is what one read brings; used up, the link ends (or
// what `last` says).
FrameReader::Read Reads(std::deque<Bytes> reads, SourceRead last = SourceRead::Ended()) {
  auto left = std::make_shared<std::deque<Bytes>>(std::move(reads));
  return [left, last](std::uint8_t* room, std::uint32_t size) {
    if (left->empty()) return last;
    Bytes& next = left->front();
    std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(next.size()));
    std::copy(next.begin(), next.begin() + n, room);
    next.erase(next.begin(), next.begin() + n);
    if (next.empty()) left->pop_front();
    return SourceRead::Bytes(n);
  };
}

class FrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
  }
  void TearDown() override {
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
    // A case that stopped the program must not stop the next test in this process.
    ResetProcessState();
  }
  MemoryAdapter adapter_;
  AdapterRecord record_;
};

TEST_F(FrameReaderTest, FramesAreDeliveredHoweverTheReadsBringThem) {
  const Bytes a = Packet(60, 1), b = Packet(1500, 2), c = Packet(28, 3);
  const Bytes all = Frame(a), with_b = Frame(b), with_c = Frame(c);
  Bytes stream = all;
  stream.insert(stream.end(), with_b.begin(), with_b.end());
  const Bytes empty = Count(0);  // an empty frame: skipped
  stream.insert(stream.end(), empty.begin(), empty.end());
  stream.insert(stream.end(), with_c.begin(), with_c.end());
  // Cut inside the first count, after it, inside the second frame, and all the rest at once,
  // with reads that bring nothing between.
  std::deque<Bytes> reads = {
      Bytes(stream.begin(), stream.begin() + 2),        {},
      Bytes(stream.begin() + 2, stream.begin() + 10),   {},
      Bytes(stream.begin() + 10, stream.begin() + 700), Bytes(stream.begin() + 700, stream.end())};
  FrameReader reader;
  FramesEnded ended = reader.Run(Reads(reads));
  EXPECT_EQ(ended.why, FramesEnd::kSourceEnded);
  EXPECT_EQ(adapter_.TakeDelivered(), (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(PacketsReceived.load(), 3u);
  EXPECT_EQ(BytesReceived.load(), 60.0f + 1500.0f + 28.0f);
  EXPECT_EQ(reader.capacity(), kReceiveBufferInitial);
}

TEST_F(FrameReaderTest, ABigFrameGrowsTheBufferToItsSizeAndACountBeyondTheBoundEnds) {
  const Bytes big = Packet(150000, 5);
  Bytes stream = Frame(big);
  const Bytes beyond = Count(kLinkFrameMaxCount + 1);
  stream.insert(stream.end(), beyond.begin(), beyond.end());
  FrameReader reader;
  FramesEnded ended = reader.Run(Reads({stream, Frame(Packet(10, 1))}));
  EXPECT_EQ(ended.why, FramesEnd::kTooLarge);
  EXPECT_EQ(adapter_.TakeDelivered(), std::vector<Bytes>{big});
  EXPECT_EQ(reader.capacity(), big.size() + 4);
}

TEST_F(FrameReaderTest, TheReaderSaysWhatEndedItAndADeliveryFailureTracesItsWholeLine) {
  struct Case {
    const char* name;
    std::function<void(MemoryAdapter&)> arrange;
    SourceRead last;
    FramesEnd why;
    int error;
    const char* trace;
  };
  const Case cases[] = {
      {"the link's read ended", [](MemoryAdapter&) {}, SourceRead::Ended(), FramesEnd::kSourceEnded,
       0, ""},
      {"the link's read saw the program stopping", [](MemoryAdapter&) {}, SourceRead::Stopped(),
       FramesEnd::kStopped, 0, ""},
      // The number is the byte count the failed request reported, not its error code.
      {"the write fails at once", [](MemoryAdapter& a) { a.FailWrites(1167, 7); },
       SourceRead::Ended(), FramesEnd::kRequestFailed, 1167,
       "ToInside ... The Device IO Control Failed. (7)\r\n"},
      {"done at once, but the program stops", [](MemoryAdapter&) { StopEvent().Set(); },
       SourceRead::Ended(), FramesEnd::kCancelled, 0, "Cancel event was detected\r\n"},
      {"the wait for a pending write ends on StopEvent",
       [](MemoryAdapter& a) {
         a.HoldWrites(true);  // the write stays pending, and the program stops
         StopEvent().Set();
       },
       SourceRead::Ended(), FramesEnd::kWaitFailed, 0,
       "ToInside ... Error writing to the driver.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    adapter_.FailWrites(0);
    adapter_.HoldWrites(false);
    c.arrange(adapter_);
    ::testing::internal::CaptureStdout();
    FrameReader reader;
    FramesEnded ended = reader.Run(Reads({Frame(Packet(20, 4))}, c.last));
    std::string traces = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended.why, c.why);
    EXPECT_EQ(ended.error, c.error);
    EXPECT_EQ(traces, c.trace);
    // What the adapter took is counted, whatever ended the reader after it.
    std::size_t taken = adapter_.TakeDelivered().size();
    EXPECT_EQ(PacketsReceived.load(), taken);
  }
  adapter_.FailWrites(0);
  adapter_.HoldWrites(false);
}

}  // namespace
}  // namespace kavlen
