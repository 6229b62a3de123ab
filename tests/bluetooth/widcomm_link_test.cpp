// The WIDCOMM link against a stack double whose notifications come on a thread of its own: the
// pass from inquiry to frames over the COM port, the picker's choices, service matching, the
// passes that follow, the retry decision and its countdown, and the exact log lines.
#include "bluetooth/widcomm_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "adapter/memory_adapter.h"
#include "bluetooth/link_log.h"
#include "process/state.h"
#include "tests/bluetooth/support/fake_stacks.h"
#include "tests/bluetooth/support/log_folder.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using namespace kavlen::testing;

// How long Run waits for the link's thread before it records a failure. The link's own sleeps are
// replaced by options_.sleep, so a countdown uses up none of it.
constexpr auto kWait = std::chrono::seconds(20);
constexpr const char* kLookingFirst =
    "Looking for Kavlen service, please make sure Kavlen is running on your device.";
constexpr const char* kLookingAgain =
    "Looking for Kavlen, make sure Kavlen is running and Bluetooth is enabled.";

BdAddress Address(std::uint8_t last) {
  return {0x00, 0x1A, 0x7D, 0xDA, 0x71, last};
}

// Tests shape world_ and ui_, call Run, then read the log file, the statuses and the process-wide
// flags. Members are destroyed in reverse order, so link_ goes first, while the world, UI, adapter
// and log folder it worked with still exist. sleeps_ and links_up_ are filled by callbacks during
// a run, to be read once Run has returned.
class WidcommLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    // These globals point at fixture members, so TearDown has to null them before the members are
    // destroyed.
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    world_ = std::make_shared<WidcommWorld>();
    // The two service names differ only in letter case; both are to be listed, and the connection
    // has to go to the second, the exact match.
    world_->devices = {{Address(1), "Phone", {"kavlen", "Kavlen"}}};
    auto script = std::make_shared<ByteScript>();
    script->Add(Join({Frame(Packet(60, 1)), Frame(Packet(80, 2))}));
    world_->connections = {script};
    // One pass unless a test says otherwise: the stack's server is gone at the decision.
    world_->server_running = [] { return false; };
    // The opener is bound to the world it is given here; a test that puts a new object into world_
    // has to build the opener again.
    options_.com_opener = FakeComOpener(world_);
    options_.sleep = [this](std::uint32_t ms) { sleeps_.push_back(ms); };
    options_.link_up = [this] { ++links_up_; };
  }
  void TearDown() override {
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
  }
  // RunWidcommLink, to its end: the link's Run on a thread of the test's.
  void Run() {
    // The factory is built from world_ at this point. link_ keeps the finished link, whose slot()
    // some tests inspect afterwards.
    link_ = std::make_unique<WidcommLink>(FakeWidcommStackFactory(world_), options_);
    auto run = std::async(std::launch::async, [this] { return link_->Run(); });
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  std::string Log() { return folder_.Read(kWidcommLinkLogName); }
  std::vector<std::string> Statuses() { return ui_.History(kControlStatus); }
  bool Shown(const std::string& status) {
    std::vector<std::string> all = Statuses();
    return std::find(all.begin(), all.end(), status) != all.end();
  }
  // Several passes: the server runs for `passes` decisions.
  void Passes(int passes) {
    // fetch_sub returns the value before the subtraction. With passes = 2 the first decision gets
    // 2 and finds the server up, the second gets 1 and finds it down, so the link makes two
    // passes. The lambda shares ownership of the counter, which must outlive this call.
    auto left = std::make_shared<std::atomic<int>>(passes);
    world_->server_running = [left] { return left->fetch_sub(1) > 1; };
  }

  LogFolder folder_;
  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  std::shared_ptr<WidcommWorld> world_;
  WidcommLinkOptions options_;
  std::vector<std::uint32_t> sleeps_;
  int links_up_ = 0;
  std::unique_ptr<WidcommLink> link_;
};

// Runs SetUp's world unchanged: pick 0 takes the only device, and the two scripted frames must
// reach the adapter as bare packets, in order and without their counts.
TEST_F(WidcommLinkTest, APassFindsThePhoneCarriesItsFramesAndReleasesTheConnection) {
  ui_.QueuePick(0);
  Run();
  EXPECT_EQ(adapter_.TakeDelivered(), (std::vector<Bytes>{Packet(60, 1), Packet(80, 2)}));
  EXPECT_EQ(world_->opened_ports, std::vector<std::string>{"COM7"});
  EXPECT_EQ(ui_.Pickers(), std::vector<std::vector<std::string>>{{"Phone"}});
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{
                "Checking For WIDCOMM", "Looking for Bluetooth enabled devices",
                "Waiting for inquiry to complete", "Checking for Kavlen on Bluetooth devices",
                kLookingFirst, "Connected to Service", "Connected to Kavlen",
                "Disconnecting from Bluetooth"}));
  // The stack's own line about the end comes from its thread, in no fixed order with the
  // link's release line.
  std::string log = Log();
  const std::string disconnected = "Bluetooth Disconnected\r\n";
  std::size_t at = log.find(disconnected);
  // erase would throw on npos, so the test has to stop here if the line is missing.
  ASSERT_NE(at, std::string::npos) << log;
  log.erase(at, disconnected.size());
  EXPECT_EQ(log,
            "Inquiring for Devices.\r\n"
            "Waiting for Kavlen\r\n"
            "2 Bluetooth Service records found.\r\n"
            "0: kavlen\r\n"
            "1: Kavlen\r\n"
            "Bluetooth Connected\r\n"
            "Connected to Service\r\n"
            "Connected to Kavlen\r\n"
            "Releasing Kavlen Service Connection.\r\n"
            "Stack server is down!\r\n"
            "Done trying to Reconnect, Closing...");
  EXPECT_EQ(BluetoothConnected.load(), 1);
  EXPECT_TRUE(LinkDown.load());
  EXPECT_TRUE(LinkLost.load());
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_EQ(link_->slot().Current(), nullptr) << "the connection was withdrawn at its release";
  EXPECT_EQ(links_up_, 1);
  EXPECT_EQ(world_->Count("close"), 1);
}

TEST_F(WidcommLinkTest, WithNoStackNothingIsLoggedAndAnOldLogStays) {
  {
    // The inner block destroys this log before the link runs. Its "\n" is expected on disk as
    // "\r\n".
    LinkLog old(kWidcommLinkLogName);
    old.Line("an earlier run\n");
  }
  world_->present = false;
  Run();
  EXPECT_EQ(Statuses(), std::vector<std::string>{"Checking For WIDCOMM"});
  // The old text survives only if the link leaves the log file alone until a stack has been found.
  EXPECT_EQ(Log(), "an earlier run\r\n");
  EXPECT_TRUE(world_->Calls().empty());
  EXPECT_TRUE(KeepRunning.load());
}

TEST_F(WidcommLinkTest, ThePickerListsEachDeviceOnceUpToFiftyAndNamesTheUnnamed) {
  // Address 1 answers twice and address 2 has no name. With 3 to 60 added that makes 60 distinct
  // devices, of which the picker may show 50: entry 0 is address 1, so entry 49 is address 50,
  // "Device 50".
  world_->devices = {{Address(1), "Phone", {}}, {Address(2), "", {}}, {Address(1), "Phone", {}}};
  for (std::uint8_t i = 3; i <= 60; ++i)
    world_->devices.push_back({Address(i), "Device " + std::to_string(i), {}});
  ui_.QueuePick(0);
  Run();
  ASSERT_EQ(ui_.Pickers().size(), 1u);
  std::vector<std::string> names = ui_.Pickers()[0];
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names[0], "Phone");
  EXPECT_EQ(names[1], "Unknown Device");
  EXPECT_EQ(names[2], "Device 3");
  EXPECT_EQ(names[49], "Device 50");
}

// The two devices share a name, so only the list index tells them apart, and the recorded
// discovery call shows which address it led to.
TEST_F(WidcommLinkTest, ThePickersAnswersChooseTheDevice) {
  struct Case {
    const char* name;
    int answer;
    const char* discovered;  // the device whose services are looked for, or none
    bool stops;
  };
  const Case cases[] = {
      {"the second of two same-named devices", 1, "discovery 2", false},
      {"OK with nothing selected: the first device", kPickerNothingSelected, "discovery 1", false},
      {"cancel: the program stops", kPickerCancelled, nullptr, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetProcessState();
    world_ = std::make_shared<WidcommWorld>();
    world_->devices = {{Address(1), "Phone", {"Kavlen"}}, {Address(2), "Phone", {"Kavlen"}}};
    world_->connections = {std::make_shared<ByteScript>()};
    // A stopped program: the next inquiry's wait ends on StopEvent, which comes first.
    world_->server_running = [&test] { return test.stops; };
    world_->delay_ms = test.stops ? 300 : 0;
    options_.com_opener = FakeComOpener(world_);
    ui_.QueuePick(test.answer);
    Run();
    std::vector<std::string> calls = world_->Calls();
    if (test.discovered) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), test.discovered), calls.end());
      EXPECT_FALSE(StopEvent().IsSet());
    } else {
      // The stopped program's discovery wait ends at once; then the next inquiry's.
      EXPECT_TRUE(StopEvent().IsSet());
      EXPECT_NE(Log().find("Kavlen discovery cancelled.\r\n"), std::string::npos) << Log();
      EXPECT_NE(Log().find("Inquiry cancelled.\r\n"), std::string::npos) << Log();
      // The server stays up in this case, so the run ends through the cancelled second inquiry and
      // not through the retry decision that writes "Done trying".
      EXPECT_EQ(Log().find("Done trying"), std::string::npos);
      EXPECT_TRUE(Shown("Failed to find Kavlen on the Device"));
    }
  }
}

TEST_F(WidcommLinkTest, OnlyAServiceNamedExactlyKavlenAmongTheFirstFiftyMatches) {
  struct Case {
    const char* name;
    std::vector<std::string> services;
    std::optional<std::uint16_t> reported;
    const char* found_line;
  };
  std::vector<std::string> sixty(60, "Other");
  // Index 50 is the fifty-first record, the first one past the limit, so an exact match there must
  // go unseen.
  sixty[50] = "Kavlen";
  const Case cases[] = {
      {"letter case and a longer name", {"KAVLEN", "Kavlen2", "kavlen"}, {}, "3 Bluetooth"},
      {"past the fiftieth record", sixty, 60, "60 Bluetooth"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetProcessState();
    world_->devices = {{Address(1), "Phone", test.services}};
    world_->reported = test.reported;
    ui_.QueuePick(0);
    Run();
    std::string log = Log();
    EXPECT_NE(log.find(std::string(test.found_line) + " Service records found.\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No Kavlen Service at address.\r\n"), std::string::npos) << log;
    // Names are listed from 0, so fifty of them end at 49; a "50: " line would mean the limit was
    // passed, even though the count line says 60.
    EXPECT_EQ(log.find("50: "), std::string::npos);
    EXPECT_EQ(world_->Count("spp 1 Kavlen"), 0);
    EXPECT_TRUE(Shown("Failed to find Kavlen on the Device"));
  }
}

// The second pass repeats the inquiry, the service connection and the port opening, but neither
// the picker nor the service discovery. Only one pick is queued, so a second picker would be
// answered with kPickerCancelled.
TEST_F(WidcommLinkTest, LaterPassesKeepTheDeviceAndServiceAndReconnectWithTheLostWording) {
  Passes(2);
  ui_.QueuePick(0);
  Run();
  EXPECT_EQ(ui_.Pickers().size(), 1u);
  EXPECT_EQ(world_->Count("inquiry"), 2);
  EXPECT_EQ(world_->Count("discovery 1"), 1);
  EXPECT_EQ(world_->Count("spp 1 Kavlen"), 2);
  EXPECT_EQ(world_->opened_ports.size(), 2u);
  std::vector<std::string> statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kLookingFirst), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kLookingAgain), 1);
  EXPECT_NE(Log().find("Trying Reconnect\r\n"), std::string::npos);
}

TEST_F(WidcommLinkTest, AnInquiryWithNoAnswerGoesStraightToTheDecision) {
  world_->devices.clear();
  Run();
  EXPECT_EQ(Log(),
            "Inquiring for Devices.\r\nCould not find Bluetooth Device\r\n"
            "Stack server is down!\r\nDone trying to Reconnect, Closing...");
  EXPECT_TRUE(ui_.Pickers().empty());
}

// Each failed check costs one sleep. Ready after 10 means that checks 1 to 10 fail and check 11
// passes, which makes 10 sleeps; an adapter that stays unready is given up after 30.
TEST_F(WidcommLinkTest, TheAdapterCountdownWaitsUpToThirtySeconds) {
  struct Case {
    const char* name;
    int ready_after;  // checks that answer "not ready" before it is
    const char* line;
    std::size_t sleeps;
    bool keeps_running;
  };
  const Case cases[] = {
      {"ready ten seconds in", 10, "Trying Reconnect\r\n", 10, true},
      {"never ready", 1000, "Bluetooth Adapter Unresponsive!\r\n", 30, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetProcessState();
    sleeps_.clear();
    world_->devices.clear();
    auto checks = std::make_shared<std::atomic<int>>(0);
    world_->adapter_ready = [checks, &test] { return ++*checks > test.ready_after; };
    // One decision with the server up; the pass after it ends with the server gone.
    Passes(test.keeps_running ? 2 : 1);
    // Replaces the counter set by Passes: the server stays up, so only the unresponsive adapter
    // can end the run.
    if (!test.keeps_running) world_->server_running = [] { return true; };
    Run();
    EXPECT_NE(Log().find(test.line), std::string::npos) << Log();
    EXPECT_EQ(sleeps_.size(), test.sleeps);
    std::vector<std::string> statuses = Statuses();
    EXPECT_NE(
        std::find(statuses.begin(), statuses.end(), "Bluetooth adapter, not ready, waiting... 30"),
        statuses.end());
    // The number counts down from 30 before each sleep, so the last one shown is 31 - 10 = 21 in
    // the first case and 31 - 30 = 1 in the second.
    std::string last = "Bluetooth adapter, not ready, waiting... " +
                       std::to_string(31 - static_cast<int>(test.sleeps));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), last), statuses.end()) << last;
  }
}

TEST_F(WidcommLinkTest, AFailedCloseIsLoggedByItsCodeAndTheReleaseGoesOn) {
  struct Case {
    int code;
    const char* text;
  };
  // 3, 5 and 6 have texts of their own; 42 and -7 stand for codes without one, which are printed
  // as signed numbers.
  const Case cases[] = {
      {3, "Not Connected!\r\n"},
      {5, "Invalid Parameter???\r\n"},
      {6, "Unknown Error!\r\n"},
      {42, "Unhandled Result Code 42\r\n"},
      {-7, "Unhandled Result Code -7\r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.code);
    ResetProcessState();
    world_->connections = {std::make_shared<ByteScript>()};
    world_->close_result = test.code;
    ui_.QueuePick(0);
    Run();
    // The stack's line about the end comes from its thread, in no fixed order with the
    // release's lines.
    std::string log = Log();
    const std::string disconnected = "Bluetooth Disconnected\r\n";
    // The stack's line can fall between the release lines, which are searched below as one
    // unbroken text, so it is cut out first. Unlike the first test, this one does not insist on
    // finding it.
    if (std::size_t at = log.find(disconnected); at != std::string::npos)
      log.erase(at, disconnected.size());
    EXPECT_NE(log.find(std::string("Releasing Kavlen Service Connection.\r\n"
                                   "Failed to close Kavlen Com port: ") +
                       test.text + "Stack server is down!"),
              std::string::npos)
        << log;
    EXPECT_EQ(link_->slot().Current(), nullptr) << "the connection was withdrawn at its release";
  }
}

TEST_F(WidcommLinkTest, APortThatDoesNotOpenIsReportedAndReleased) {
  world_->connections.clear();  // the opener finds no port
  ui_.QueuePick(0);
  Run();
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Failed ot connect to Kavlen on the Device");
  EXPECT_EQ(boxes[0].caption, "Kavlen - Error");
  EXPECT_TRUE(Shown("Disconnecting from Bluetooth"));
  EXPECT_NE(Log().find("Connected to Service\r\nReleasing Kavlen Service Connection.\r\n"),
            std::string::npos)
      << Log();
  // A service connection without an open port counts neither as connected nor as lost.
  EXPECT_EQ(BluetoothConnected.load(), 0);
  EXPECT_FALSE(LinkLost.load());
}

TEST_F(WidcommLinkTest, ARefusedOrFailedConnectionEndsThePassWithItsLines) {
  struct Case {
    const char* name;
    int open_result;
    std::int32_t state;
    const char* state_line;
  };
  // A refused open ends the pass even though the scripted state is connected; in the other rows
  // the open succeeds and the state decides. State 9 stands for one without a log line of its own.
  const Case cases[] = {
      {"refused", 1, kSppStateConnected, nullptr},
      {"connection failed", 0, kSppStateConnectFailed, "Bluetooth Connection Failed\r\n"},
      {"service not found", 0, kSppStateServiceNotFound, "Bluetooth Service Not Found\r\n"},
      {"a state with no line", 0, 9, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetProcessState();
    world_->spp_open_result = test.open_result;
    world_->spp_state = test.state;
    ui_.QueuePick(0);
    Run();
    // One unbroken text from the last service record to the decision, so a row without a state
    // line also proves that nothing is logged in its place.
    std::string expected = "1: Kavlen\r\n";
    if (test.state_line) expected += test.state_line;
    expected += "Failed to Connect to Kavlen.\r\nStack server is down!";
    EXPECT_NE(Log().find(expected), std::string::npos) << Log();
    EXPECT_TRUE(world_->opened_ports.empty());
  }
}

}  // namespace
}  // namespace kavlen
