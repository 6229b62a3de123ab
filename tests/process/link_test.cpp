// The links' one life cycle: the writer slot the pump sends through (what each send becomes,
// and what closing it guarantees), and a link's start, stop and join.
#include "process/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "process/state.h"

namespace kavlen {
namespace {

class Writer final : public FrameWriter {
 public:
  bool WriteFrame(const std::uint8_t*, std::uint32_t) override {
    ++writes;
    return ok;
  }
  void Shutdown() override { ++shutdowns; }
  std::atomic<bool> ok{true};
  std::atomic<int> writes{0};
  std::atomic<int> shutdowns{0};
};

const std::uint8_t kFrame[8] = {4, 0, 0, 0, 0x45, 0, 0, 20};

TEST(WriterSlotTest, EachSendSaysWhatBecameOfTheFrame) {
  using Kind = SendOutcome::Kind;
  struct Case {
    const char* name;
    bool published;
    bool writes;
    bool stopping;
    Kind kind;
  };
  const Case cases[] = {
      {"no connection yet: lost, the pump goes on", false, true, false, Kind::kNotSent},
      {"the connection takes it", true, true, false, Kind::kSent},
      {"the connection fails it: lost, the pump goes on", true, false, false, Kind::kNotSent},
      {"the program stops and it did not go: the pump ends", true, false, true, Kind::kStop},
      {"the program stops with no connection", false, true, true, Kind::kStop},
      {"the program stops but it went", true, true, true, Kind::kSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    WriterSlot slot;
    auto writer = std::make_shared<Writer>();
    writer->ok = c.writes;
    if (c.published) {
      ASSERT_TRUE(slot.Publish(writer));
    }
    if (c.stopping) StopEvent().Set();
    SendOutcome sent = slot.Send(kFrame, sizeof kFrame);
    EXPECT_EQ(sent.kind, c.kind);
    EXPECT_EQ(sent.counted, c.kind == Kind::kSent ? sizeof kFrame : 0u);
  }
}

TEST(WriterSlotTest, AClosedSlotShutsItsConnectionAndRefusesLaterOnes) {
  ResetProcessState();
  WriterSlot slot;
  auto first = std::make_shared<Writer>();
  ASSERT_TRUE(slot.Publish(first));
  slot.Close();
  EXPECT_EQ(first->shutdowns.load(), 1) << "a blocked transfer on it returns";
  EXPECT_TRUE(slot.closed());
  // A connection made after the stop (a connect that was under way) is shut and not published.
  auto late = std::make_shared<Writer>();
  EXPECT_FALSE(slot.Publish(late));
  EXPECT_EQ(late->shutdowns.load(), 1);
  EXPECT_EQ(slot.Current(), first);
  EXPECT_EQ(slot.Send(kFrame, sizeof kFrame).kind, SendOutcome::Kind::kSent)
      << "the slot does not judge the writer; the writer's shutdown fails its writes";
  first->ok = false;
  EXPECT_EQ(slot.Send(kFrame, sizeof kFrame).kind, SendOutcome::Kind::kStop);
}

TEST(WriterSlotTest, AConnectionWithdrawsOnlyItself) {
  WriterSlot slot;
  auto old_one = std::make_shared<Writer>(), new_one = std::make_shared<Writer>();
  ASSERT_TRUE(slot.Publish(old_one));
  ASSERT_TRUE(slot.Publish(new_one));
  slot.Withdraw(old_one.get());  // an old connection's late teardown
  EXPECT_EQ(slot.Current(), new_one);
  slot.Withdraw(new_one.get());
  EXPECT_EQ(slot.Current(), nullptr);
}

// A link that records its calls; its thread waits for the run to end.
class RecordingLink final : public Link {
 public:
  ~RecordingLink() override { Join(); }
  int Run() override {
    StopEvent().Wait(kInfinite);
    return 7;
  }
  LinkUp Poll() override { return LinkUp::kWaiting; }
  LinkFace Face() const override { return {}; }
  std::atomic<int> wakes{0};
  std::atomic<int> workers_joined{0};

 protected:
  void Wake() override { ++wakes; }
  void JoinWorkers() override { ++workers_joined; }
};

TEST(LinkTest, StopEndsTheRunAndJoinWaitsForEveryThread) {
  ResetProcessState();
  RecordingLink link;
  auto writer = std::make_shared<Writer>();
  ASSERT_TRUE(link.slot().Publish(writer));
  link.Start();
  link.Start();  // at most one thread
  link.Stop();
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_TRUE(StopEvent().IsSet());
  EXPECT_TRUE(link.slot().closed());
  EXPECT_EQ(writer->shutdowns.load(), 1);
  EXPECT_EQ(link.wakes.load(), 1);
  auto joined = std::async(std::launch::async, [&link] { link.Join(); });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(link.result(), 7);
  EXPECT_EQ(link.workers_joined.load(), 1);
  link.Stop();  // again, after the end: nothing more happens
  EXPECT_EQ(link.wakes.load(), 2);
  EXPECT_EQ(writer->shutdowns.load(), 2);
}

// The program's link ends the program: whatever ended its Run, StopEvent follows.
TEST(LinkTest, ALinkWhoseRunEndsSignalsStopEvent) {
  ResetProcessState();
  class EndingLink final : public Link {
   public:
    ~EndingLink() override { Join(); }
    int Run() override { return 0; }  // gave up
    LinkUp Poll() override { return LinkUp::kWaiting; }
    LinkFace Face() const override { return {}; }
  } link;
  link.Start();
  EXPECT_TRUE(StopEvent().Wait(10000));
  link.Join();
  EXPECT_TRUE(KeepRunning.load()) << "the link's end is signalled, not a stop of its own";
}

}  // namespace
}  // namespace kavlen
