/*
 * Runs the Android connection loop against a scripted device and checks the order of its steps,
 * the status texts it shows and the ways it ends. A pass goes from connect to handshake to opening
 * the relay; when the relay does not open, the loop tries to get the phone application going,
 * pauses and tries again. Loop, fake and tests share process-wide state such as KeepRunning,
 * StopEvent and LinkDown, so it has to be reset before each run. Each test also needs something
 * that ends the loop: a pause limit, a relay callback, StopEvent or a failing close. The last
 * tests cover AndroidLink, which runs the loop on a thread, and the choice of a link by connection
 * type.
 */
#include "app/link_supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "app/main_window.h"
#include "base/platform.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

// A scripted Android device: each step answers from its own queue (the last answer repeats),
// and every call is logged in order.
class ScriptedAndroid {
 public:
  // The steps capture this, so the object has to stay in place: the steps of a copy would still
  // answer from and log to the original.
  ScriptedAndroid() {
    steps_.connect_device = Step("connect");
    steps_.close_device = Step("close");
    // The answer is also kept as the flag the loop reads back through adb_connected, so a refused
    // handshake leaves the device open but without adb.
    steps_.handshake = [this] {
      bool ok = Answer("handshake");
      adb_connected_ = ok;
      return ok;
    };
    steps_.open_relay = Step("open");
    steps_.probe_and_start = Step("probe");
    steps_.install_app = Step("install");
    steps_.start_premium = Step("premium");
    // Returns at once, like a relay that has just ended. LinkDown is sampled here because it is
    // set again by the time the loop returns. relays_ goes up just when on_relay_ is set, so tests
    // without a callback count the log entries instead.
    steps_.receive_loop = [this] {
      log_.push_back("relay");
      link_down_during_relay_.push_back(LinkDown.load());
      if (on_relay_) on_relay_(++relays_);
    };
    steps_.device_open = [this] { return device_open_; };
    steps_.adb_connected = [this] { return adb_connected_; };
    // Takes no real time, so the passes follow one another directly. The count rises before it is
    // compared: the first pause is number 1, and stop_at_pause_ = 0 matches none. The limit clears
    // KeepRunning and leaves StopEvent alone, which keeps the two ways of stopping apart.
    steps_.pause = [this](std::uint32_t ms) {
      log_.push_back("pause");
      EXPECT_EQ(ms, 2500u);
      EXPECT_EQ(LinkDown.load(), true);  // packets are held whenever the relay is not running
      ++pauses_;
      if (pauses_ == stop_at_pause_) StopEvent().Set();
      if (pauses_ >= max_pauses_) KeepRunning = false;
    };
  }

  void Script(const std::string& step, std::deque<bool> answers) { script_[step] = answers; }
  std::function<bool()> Step(const std::string& name) {
    // The name is captured by value because the step outlives this call. A connect sets
    // device_open_ to its answer, while a close clears both flags even when it answers false.
    return [this, name] {
      bool ok = Answer(name);
      if (name == "connect") device_open_ = ok;
      if (name == "close") device_open_ = adb_connected_ = false;
      return ok;
    };
  }
  // A step without a script succeeds. Each call uses up one answer until a single one is left,
  // which then repeats: {false, true} fails once and succeeds from then on, {false} fails every
  // time.
  bool Answer(const std::string& name) {
    log_.push_back(name);
    auto& q = script_[name];
    if (q.empty()) return true;
    bool ok = q.front();
    if (q.size() > 1) q.pop_front();
    return ok;
  }
  int Count(const std::string& name) const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), name));
  }

  AndroidLinkSteps steps_;
  std::map<std::string, std::deque<bool>> script_;
  std::vector<std::string> log_;
  std::vector<bool> link_down_during_relay_;
  std::function<void(int)> on_relay_;
  bool device_open_ = false;
  bool adb_connected_ = false;
  int pauses_ = 0;
  // High enough to serve as a backstop for a loop that does not end; tests lower it to fix the
  // number of passes.
  int max_pauses_ = 1000;
  int stop_at_pause_ = 0;  // the pause at which StopEvent is signalled (0: none)
  int relays_ = 0;
};

class LinkSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is global and outlasts a test, so it is reset before the values the tests rely on
    // are set.
    ResetProcessState();
    ConnectionType = kAndroidUsb;
    StartPageLaunched = true;  // only the start-page test lets it open
    StartPageDelayMs = 0;
    SetDocumentOpener([this](const std::string& page) {
      // PagesOpened takes the same lock, so the opener may run on another thread while the test
      // polls.
      std::lock_guard<std::mutex> hold(pages_lock_);
      pages_.push_back(page);
    });
  }
  void TearDown() override {
    // The opener captures the fixture and has to be removed before the fixture is destroyed. The
    // delay below is global as well and must not stay at zero for later tests.
    SetDocumentOpener(nullptr);
    StartPageDelayMs = 5000;
  }
  std::vector<std::string> Statuses() { return ui_.History(kControlStatus); }
  int PagesOpened() {
    std::lock_guard<std::mutex> hold(pages_lock_);
    return static_cast<int>(pages_.size());
  }

  RecordingUi ui_;
  ScriptedAndroid android_;
  std::mutex pages_lock_;
  std::vector<std::string> pages_;
};

// Each pass without a device makes one connect and one close. The second pause clears KeepRunning,
// so two passes run and the advice to connect the phone appears twice, while "Looking for Android"
// is shown once, before the first pass.
TEST_F(LinkSupervisorTest, NoDeviceIsLookedForAgainAfterEachPause) {
  android_.Script("connect", {false});
  android_.max_pauses_ = 2;
  AndroidLinkLoop(android_.steps_);
  std::vector<std::string> expected = {"Looking for Android",
                                       "Please make sure your Android is connected",
                                       "Please make sure your Android is connected"};
  EXPECT_EQ(Statuses(), expected);
  EXPECT_EQ(android_.Count("connect"), 2);
  EXPECT_EQ(android_.Count("close"), 2);
  EXPECT_TRUE(StopEvent().IsSet());  // the loop's end stops the program
}

TEST_F(LinkSupervisorTest, RefusedHandshakeAlternatesItsTwoStatuses) {
  android_.Script("handshake", {false});
  android_.max_pauses_ = 2;
  AndroidLinkLoop(android_.steps_);
  std::vector<std::string> expected = {"Looking for Android",
                                       "Connected To Android, Checking USB Settings.",
                                       "Please make sure USB debugging is enabled on your Android",
                                       "Connected To Android, Checking USB Settings.",
                                       "Please make sure USB debugging is enabled on your Android"};
  EXPECT_EQ(Statuses(), expected);
  // The device stays open after a refusal: the second pass repeats the handshake without a new
  // connect.
  EXPECT_EQ(android_.Count("connect"), 1);
}

// The first pass fails to open the relay, finds no application, installs and starts it, then
// pauses. The second goes straight to open, since device and handshake still hold, and its relay
// ends the run. The device is closed once, at the end.
TEST_F(LinkSupervisorTest, MissingAppIsInstalledThenTheNextPassOpensTheRelay) {
  android_.Script("open", {false, true});
  android_.Script("probe", {false});
  android_.on_relay_ = [](int) { KeepRunning = false; };
  AndroidLinkLoop(android_.steps_);
  std::vector<std::string> calls(android_.log_.begin(), android_.log_.end());
  std::vector<std::string> expected = {"connect", "handshake", "open", "probe", "install",
                                       "premium", "pause",     "open", "relay", "close"};
  EXPECT_EQ(calls, expected);
  auto statuses = Statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Installing Kavlen on Android Device."),
            statuses.end());
  EXPECT_EQ(statuses.back(), "Connection to Kavlen on Android lost, Shutting Down.");
}

TEST_F(LinkSupervisorTest, FailedInstallSkipsThePremiumStart) {
  android_.Script("open", {false});
  android_.Script("probe", {false});
  android_.Script("install", {false});
  android_.max_pauses_ = 1;
  AndroidLinkLoop(android_.steps_);
  // With nothing installed there is nothing to start, so the pass goes on to its pause and a later
  // one tries again.
  EXPECT_EQ(android_.Count("premium"), 0);
  EXPECT_EQ(Statuses().back(), "Please make sure Kavlen is running on your Android");
}

TEST_F(LinkSupervisorTest, ShellRelayReplacesProbeInstallAndStartWhicheverItAnswers) {
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "failed");
    // The round before left KeepRunning cleared, so without a reset the second loop would end
    // before its first step.
    ResetProcessState();
    ConnectionType = kAndroidUsb;
    android_.log_.clear();
    android_.pauses_ = 0;
    // This step is unset by default; setting it is what takes the loop off the probe, install and
    // premium path. Its answer makes no difference to the calls: after the pause, the next open
    // decides.
    android_.steps_.start_shell_relay = android_.Step("shell-relay");
    android_.Script("open", {false, true});
    android_.Script("shell-relay", {started});
    android_.on_relay_ = [](int) { KeepRunning = false; };
    AndroidLinkLoop(android_.steps_);
    const std::vector<std::string> expected = {"connect", "handshake", "open",  "shell-relay",
                                               "pause",   "open",      "relay", "close"};
    EXPECT_EQ(android_.log_, expected);
    const auto statuses = Statuses();
    // The recorded statuses are not cleared between the rounds, so the second check covers both.
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "Installing Kavlen on Android Device."),
              statuses.end());
  }
}

TEST_F(LinkSupervisorTest, ClosedRelayReopensWithoutANewHandshake) {
  // Both relays end while KeepRunning is still set, hence "ReConnecting" twice and no "Shutting
  // Down"; the second pause is what ends the loop.
  android_.max_pauses_ = 2;  // two relays, each lost to the phone closing it
  AndroidLinkLoop(android_.steps_);
  EXPECT_EQ(android_.Count("handshake"), 1);
  EXPECT_EQ(android_.Count("relay"), 2);
  // LinkDown has to be clear while a relay runs and set again once it has ended, as packets are
  // held by it.
  EXPECT_EQ(android_.link_down_during_relay_, (std::vector<bool>{false, false}));
  EXPECT_TRUE(LinkDown.load());
  EXPECT_TRUE(LinkLost.load());
  auto statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                       "Connection to Kavlen on Android lost, ReConnecting."),
            2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Kavlened to Android."), 2);
}

TEST_F(LinkSupervisorTest, TransferFailureLeadsToAFullReconnect) {
  // The first relay ends with the device gone (a failed transfer clears both flags).
  android_.on_relay_ = [this](int n) {
    if (n == 1) android_.device_open_ = android_.adb_connected_ = false;
    if (n == 2) KeepRunning = false;
  };
  AndroidLinkLoop(android_.steps_);
  // Losing both flags sends the next pass back to connect, unlike a relay closed by the phone,
  // which needs just a new open. Each connection gets its own close.
  EXPECT_EQ(android_.Count("connect"), 2);
  EXPECT_EQ(android_.Count("handshake"), 2);
  EXPECT_EQ(android_.Count("close"), 2);
  auto statuses = Statuses();
  EXPECT_NE(
      std::find(statuses.begin(), statuses.end(), "Please make sure your Android is connected"),
      statuses.end());
}

TEST_F(LinkSupervisorTest, StartPageOpensOnlyOnTheFirstRelayOfTheRun) {
  StartPageLaunched = false;
  android_.max_pauses_ = 3;
  AndroidLinkLoop(android_.steps_);
  ASSERT_EQ(android_.Count("relay"), 3);
  // The page may open some time after the relay, even after the loop has returned, so it is waited
  // for up to 5 seconds. The further 50 ms give an unwanted second page time to show up.
  std::uint64_t deadline = MonotonicMs() + 5000;
  while (PagesOpened() == 0 && MonotonicMs() < deadline) SleepMs(5);
  SleepMs(50);
  ASSERT_EQ(PagesOpened(), 1);
  EXPECT_EQ(pages_[0], VendorWebAddress() + "/start");
}

// No pause limit is needed here: a close that fails while KeepRunning is set shows the box, clears
// KeepRunning and so ends the loop itself.
TEST_F(LinkSupervisorTest, FailedCloseWhileRunningShowsTheFatalBoxAndStops) {
  android_.Script("connect", {false});
  android_.Script("close", {false});
  AndroidLinkLoop(android_.steps_);
  auto boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kUsbFatalText);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_TRUE(StopEvent().IsSet());
}

TEST_F(LinkSupervisorTest, FailedCloseAfterStopShowsNothing) {
  android_.Script("close", {false});
  // KeepRunning is already clear when the close fails, and that alone separates this silent end
  // from the fatal box.
  android_.on_relay_ = [](int) { KeepRunning = false; };
  AndroidLinkLoop(android_.steps_);
  EXPECT_TRUE(ui_.Boxes().empty());
}

TEST_F(LinkSupervisorTest, NothingHappensWhenAlreadyStopping) {
  KeepRunning = false;
  // The first status comes before KeepRunning is looked at, so it is shown even now. No step runs,
  // not even a close, yet StopEvent is still signalled for whoever waits on it.
  AndroidLinkLoop(android_.steps_);
  EXPECT_TRUE(android_.log_.empty());
  EXPECT_EQ(Statuses(), std::vector<std::string>{"Looking for Android"});
  EXPECT_TRUE(StopEvent().IsSet());
}

// Closing the window and "Exit Kavlen" signal StopEvent and leave KeepRunning set: wherever it
// comes, the Android loop ends after that pass, closes the device, and waits out no pause.
TEST_F(LinkSupervisorTest, StopEventEndsTheAndroidLoopWhileKeepRunningStaysSet) {
  struct Case {
    const char* name;
    std::function<void(ScriptedAndroid&)> setup;
    // Calls expected until the stop. A second connect, handshake or relay would mean that another
    // pass was begun after StopEvent.
    int connects, handshakes, relays;
    const char* last_status;
  };
  const Case cases[] = {
      {"device missing, during the pause",
       [](ScriptedAndroid& a) {
         a.Script("connect", {false});
         a.stop_at_pause_ = 1;
       },
       1, 0, 0, "Please make sure your Android is connected"},
      {"handshake refused, during its pause",
       [](ScriptedAndroid& a) {
         a.Script("handshake", {false});
         a.stop_at_pause_ = 1;
       },
       1, 1, 0, "Please make sure USB debugging is enabled on your Android"},
      {"phone application missing, during the pause",
       [](ScriptedAndroid& a) {
         a.Script("open", {false});
         a.stop_at_pause_ = 1;
       },
       1, 1, 0, "Please make sure Kavlen is running on your Android"},
      {"relay running", [](ScriptedAndroid& a) { a.on_relay_ = [](int) { StopEvent().Set(); }; }, 1,
       1, 1, "Connection to Kavlen on Android lost, Shutting Down."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    ConnectionType = kAndroidUsb;
    // A new device per case starts with empty counters and scripts. The fixture's ui_ goes on
    // recording across the cases, which is why just the last status is compared.
    ScriptedAndroid android;
    android.max_pauses_ = 3;  // bounds a loop that goes on
    c.setup(android);
    AndroidLinkLoop(android.steps_);
    EXPECT_EQ(android.Count("connect"), c.connects);
    EXPECT_EQ(android.Count("handshake"), c.handshakes);
    EXPECT_EQ(android.Count("relay"), c.relays);
    EXPECT_EQ(android.Count("close"), 1);
    // When the stop comes during the relay, the loop may skip the pause step or still call it
    // once; both are accepted.
    EXPECT_LE(android.Count("pause"), 1);
    EXPECT_EQ(Statuses().back(), c.last_status);
    EXPECT_TRUE(KeepRunning.load());  // nothing but StopEvent ended it
  }
}

// The program's own pause (no pause step given) ends at once on StopEvent, and the loop with it.
TEST_F(LinkSupervisorTest, TheProgramsOwnPauseEndsOnStopEvent) {
  android_.Script("connect", {false});
  android_.steps_.pause = nullptr;
  // Runs on the test's thread, like the loop, so the log needs no lock; the stopper thread touches
  // nothing but ui_ and StopEvent.
  android_.steps_.close_device = [this] {
    android_.log_.push_back("close");
    if (android_.Count("close") >= 3) KeepRunning = false;  // bounds a loop that goes on
    return true;
  };
  std::thread stopper([this] {
    // The result is ignored on purpose of the flow: even if the text does not come within 10
    // seconds, StopEvent is set and the loop can end.
    ui_.WaitForText(kControlStatus, "Please make sure your Android is connected", 10000);
    StopEvent().Set();  // during the pause, or just before it
  });
  AndroidLinkLoop(android_.steps_);
  stopper.join();
  EXPECT_EQ(android_.Count("connect"), 1);
  EXPECT_EQ(android_.Count("close"), 1);
  EXPECT_TRUE(KeepRunning.load());
}

// The link counts as up once LinkDown was clear at five polls in a row; a poll that finds it
// set again starts the count over.
TEST_F(LinkSupervisorTest, TheAndroidLinkIsUpAfterFiveClearPollsInARow) {
  struct Case {
    const char* name;
    std::string link_down;  // LinkDown at each poll, 'd' set, 'c' clear; the last one stays
    int polls;              // the poll at which the link is up
  };
  // With "ccccdc" four clear polls are thrown away by the set one at poll 5, and polls 6 to 10
  // make the five in a row. With "ddc" they are polls 3 to 7.
  const Case cases[] = {
      {"clear from the first poll", "c", 5},
      {"down at first", "ddc", 7},
      {"set again at the fifth poll", "ccccdc", 10},
      {"set again after four, twice", "ccccdccccdc", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run of clear polls is counted in the link, so each case needs a new one. It is not
    // started: Poll works from LinkDown alone.
    AndroidLink link(android_.steps_);
    int polls = 0;
    for (;;) {
      // Past the end of the text the index stays on the last character, so "c" means clear at
      // every poll.
      std::size_t at =
          std::min<std::size_t>(static_cast<std::size_t>(polls), c.link_down.size() - 1);
      LinkDown = c.link_down[at] == 'd';
      ++polls;
      if (link.Poll() == LinkUp::kUp) break;
      ASSERT_LT(polls, 100);
    }
    EXPECT_EQ(polls, c.polls);
  }
  AndroidLink link(android_.steps_);
  LinkFace face = link.Face();
  EXPECT_EQ(face.icon, kBitmapUsb);
  EXPECT_STREQ(face.connection_text, "USB");
  EXPECT_STREQ(face.phone_type, "Android");
  EXPECT_STREQ(face.connected_status, "Connected to Android");
}

// Started, the link's end is the program's: when the loop ends (here: no device, and the
// close fails), StopEvent follows. Stopped during the loop's pause (a plain sleep no longer),
// the link ends at once, whatever the pause's length.
TEST_F(LinkSupervisorTest, TheAndroidLinksThreadEndsTheRunAndStopEndsItsPause) {
  android_.Script("connect", {false});
  android_.Script("close", {false});
  {
    AndroidLink link(android_.steps_);
    link.Start();
    EXPECT_TRUE(StopEvent().Wait(10000));
    // The thread has to be finished before the state is reset below, or the reset would change the
    // flags under a running loop.
    link.Join();
  }
  ResetProcessState();
  // The copied steps still call into android_, so the new script for "close" reaches them. The
  // pause is removed from the copy alone.
  AndroidLinkSteps steps = android_.steps_;
  android_.Script("close", {true});
  steps.pause = nullptr;  // the link's own pause, 2.5 s on StopEvent
  int joined = 0;
  steps.join_workers = [&joined] { ++joined; };
  AndroidLink link(steps);
  link.Start();
  // This text shows that the loop has reached a pass without a device, so the stop falls in its
  // pause or just before it.
  ASSERT_TRUE(ui_.WaitForText(kControlStatus, "Please make sure your Android is connected", 10000));
  std::uint64_t start = MonotonicMs();
  link.Stop();
  link.Join();
  // The limit lies below the 2.5 s pause, so a stop that waited the pause out would exceed it.
  EXPECT_LT(MonotonicMs() - start, 2000u) << "the pause held the stop up";
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_EQ(joined, 1) << "the delivery workers are waited for with the link";
}

TEST_F(LinkSupervisorTest, EachConnectionTypeGetsItsOwnLink) {
  struct Case {
    int type;
    const char* made;  // the maker called, or none
  };
  const Case cases[] = {{kBlackBerryUsb, "usb"},
                        {kBlackBerryBluetooth, "bluetooth"},
                        {kAndroidUsb, "android"},
                        {kConnectionNone, nullptr},
                        {7, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string made;
    // Each maker notes its name and returns an Android link that is not started, so the note, not
    // the link's type, tells which maker ran. The inner lambda copies name, as the outer call is
    // over by then, and refers to made, which lives for the whole round.
    auto maker = [&made](const char* name) {
      return [&made, name]() -> std::unique_ptr<Link> {
        made = name;
        return std::make_unique<AndroidLink>(AndroidLinkSteps{});
      };
    };
    LinkMakers makers{maker("usb"), maker("bluetooth"), maker("android")};
    std::unique_ptr<Link> link = LinkFor(c.type, makers);
    // For kConnectionNone and the unknown type 7 the result is null and no maker is called, so a
    // caller has to check the pointer before using it.
    EXPECT_EQ(link != nullptr, c.made != nullptr);
    EXPECT_EQ(made, c.made ? c.made : "");
  }
}

}  // namespace
}  // namespace kavlen
