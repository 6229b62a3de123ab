#include "base/event.h"

#include <gtest/gtest.h>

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
