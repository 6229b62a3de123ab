#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavlen {
namespace {

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event e(Event::Mode::kManualReset);
  ASSERT_TRUE(e.valid());
  EXPECT_FALSE(e.IsSet());
  e.Set();
  EXPECT_TRUE(e.IsSet());
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.IsSet());
}

// The quick answer of IsSet and Reset must never disagree with what a combined wait sees, or
// a loop that waits, then resets, would spin on a signal that Reset no longer clears.
bool WaitSees(Event& e) {
  return WaitAny({e.waitable()}, 0) == 0;
}

TEST(EventTest, ManualResetAnswersAgreeWithTheWait) {
  Event initially(Event::Mode::kManualReset, true);
  EXPECT_TRUE(initially.IsSet());
  EXPECT_TRUE(WaitSees(initially));
  initially.Reset();
  EXPECT_FALSE(initially.IsSet());
  EXPECT_FALSE(WaitSees(initially));

  // Set and Reset racing on two threads: whichever ends last decides, and both answers agree.
  Event e(Event::Mode::kManualReset);
  for (int round = 0; round < 200; ++round) {
    std::thread setter([&] {
      for (int i = 0; i < 50; ++i) e.Set();
    });
    for (int i = 0; i < 50; ++i) e.Reset();
    setter.join();
    EXPECT_EQ(e.IsSet(), WaitSees(e)) << "round " << round;
    e.Reset();
    ASSERT_FALSE(WaitSees(e)) << "round " << round;
    e.Set();
    ASSERT_TRUE(e.IsSet()) << "round " << round;
    e.Reset();
  }
}

// A thread that a Set woke finds the event set at once: a loop that waits on the stop event
// and then looks at it must never go round once more as if it were not set.
TEST(EventTest, AWaiterWokenBySetSeesItSet) {
  for (int round = 0; round < 2000; ++round) {
    Event e(Event::Mode::kManualReset);
    std::atomic<bool> seen{false};
    std::thread waiter([&] {
      e.Wait(kInfinite);
      seen = e.IsSet();
    });
    e.Set();
    waiter.join();
    ASSERT_TRUE(seen.load()) << "round " << round;
  }
}

TEST(EventTest, AutoResetReleasesOneWaitPerSignal) {
  Event e(Event::Mode::kAutoReset);
  e.Set();
  e.Set();  // two signals before a wait are one signal
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

TEST(EventTest, WaitAnyReportsLowestSignalledIndex) {
  Event a(Event::Mode::kManualReset), b(Event::Mode::kManualReset);
  EXPECT_EQ(WaitAny({a.waitable(), b.waitable()}, 0), kWaitTimeout);
  b.Set();
  EXPECT_EQ(WaitAny({a.waitable(), b.waitable()}, 0), 1);
  a.Set();
  EXPECT_EQ(WaitAny({a.waitable(), b.waitable()}, 0), 0);
}

TEST(EventTest, WaitAnyWakesWhenAnotherThreadSignals) {
  Event stop(Event::Mode::kManualReset), other(Event::Mode::kAutoReset);
  std::thread t([&] { stop.Set(); });
  EXPECT_EQ(WaitAny({other.waitable(), stop.waitable()}, 10000), 1);
  t.join();
}

TEST(EventTest, WaitAnyTimesOut) {
  Event e(Event::Mode::kManualReset);
  std::uint64_t before = MonotonicMs();
  EXPECT_EQ(WaitAny({e.waitable()}, 50), kWaitTimeout);
  EXPECT_GE(MonotonicMs() - before, 45u);
}

}  // namespace
}  // namespace kavlen
