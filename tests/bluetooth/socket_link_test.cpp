// The socket link against a stack double: the inquiry and the picker, the service search with
// its exact log, connecting and the inbound frames, the connection lost and made again, and
// the failures of each step.
#include "bluetooth/socket_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "adapter/memory_adapter.h"
#include "bluetooth/link_log.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "tests/bluetooth/support/fake_stacks.h"
#include "tests/bluetooth/support/log_folder.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using namespace kavlen::testing;

// Longest time Discover waits for Run to return before the test is marked failed.
constexpr auto kWait = std::chrono::seconds(20);

class SocketLinkTest : public ::testing::Test {
 protected:
  // The adapter and the write function are reached through process globals, which here point at
  // members of this fixture. They are set after the state reset and before any link exists, and
  // TearDown takes them back before the members go.
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    world_ = std::make_shared<SocketWorld>();
    // OBEX stands ahead of Kavlen, so a search has to pass over one service before it finds the
    // right one.
    world_->devices = {{"Phone", "00:1A:7D:DA:71:01", {"OBEX", "Kavlen"}}};
    stack_ = FakeSocketStack(world_);
    // Each pause between searches counts one; the test ends the link after `searches_`.
    options_.sleep = [this](std::uint32_t ms) {
      // No real time passes: the pause is recorded and the link goes straight on.
      pauses_.push_back(ms);
      // With `searches_` at 1 the first pause clears KeepRunning and Run returns after one pass;
      // with 2 the second pause does it, so two pauses are recorded.
      if (static_cast<int>(pauses_.size()) >= searches_) KeepRunning = false;
    };
    options_.link_up = [this] { ++links_up_; };
  }
  // The stop signals come first so that anything still waiting on them can let go, then the link
  // is destroyed. The globals are cleared last, since the link could still use them until it is
  // gone.
  void TearDown() override {
    KeepRunning = false;
    StopEvent().Set();
    link_.reset();
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
  }
  // DiscoverDevices, to its end: the link's Run on a thread of the test's.
  void Discover() {
    // The link is kept after Run returns, so a test can still look at its slot. A second call
    // replaces it with a new link on whatever `stack_` and `options_` then hold.
    link_ = std::make_unique<SocketStackLink>(*stack_, options_);
    auto run = std::async(std::launch::async, [this] { return link_->Run(); });
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
  }
  std::string Log() { return folder_.Read(kSocketLinkLogName); }
  std::vector<std::string> Statuses() { return ui_.History(kControlStatus); }
  bool Shown(const std::string& status) {
    std::vector<std::string> all = Statuses();
    return std::find(all.begin(), all.end(), status) != all.end();
  }

  LogFolder folder_;
  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  std::shared_ptr<SocketWorld> world_;
  std::unique_ptr<SocketStack> stack_;
  SocketLinkOptions options_;
  std::vector<std::uint32_t> pauses_;
  int searches_ = 1;
  int links_up_ = 0;
  // Refers to `*stack_`, so it is declared after it and would be destroyed before it.
  std::unique_ptr<SocketStackLink> link_;
};

TEST_F(SocketLinkTest, TheChosenPhonesServiceIsConnectedAndItsFramesDelivered) {
  auto script = std::make_shared<ByteScript>();
  const Bytes a = Packet(100, 1), b = Packet(1400, 2);
  // The stream is 104 + 1404 = 1508 bytes. The first entry ends after two of the four count bytes,
  // and the second holds the other 1506, so the link must put a split count together and also find
  // where one frame ends and the next begins.
  const Bytes all = Join({Frame(a), Frame(b)});
  script->Add(Bytes(all.begin(), all.begin() + 2));  // inside the count field
  script->Add(Bytes(all.begin() + 2, all.end()));
  world_->connections = {script};
  ui_.QueuePick(0);
  Discover();
  EXPECT_EQ(adapter_.TakeDelivered(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(ui_.Pickers(), std::vector<std::vector<std::string>>{{"Phone"}});
  // The codes come from the double: handing out a record leaves kSocketErrorFault (10014), the end
  // of the list leaves kSocketNoMore (10110), and creating or connecting a socket leaves 0. The
  // last line follows the disconnect because the service lookup is still open during the
  // connection and is then read on to its end.
  EXPECT_EQ(Log(),
            "Beginning Kavlen Service search\r\n"
            "Getting next service on the list with code: 10014\r\n"
            "Found Service - OBEX\r\n"
            "Getting next service on the list with code: 10014\r\n"
            "Found Service - Kavlen\r\n"
            "Connecting to Device, Code:0\r\n"
            "Connected, Code:0! \r\n"
            "Leaving Connection Loop, Data Length less than 0. \r\n"
            "Disconnected! \r\n"
            "Getting next service on the list with code: 10110\r\n");
  EXPECT_EQ(world_->Count("connect 00:1A:7D:DA:71:01/Kavlen"), 1);
  std::vector<std::string> statuses = Statuses();
  const std::vector<std::string> expected = {
      "Checking for Kavlen with Microsoft Stack",
      "Looking for Bluetooth enabled devices",
      "Looking for next device",
      "Looking for next device",
      "Looking for Kavlen service, please make sure Kavlen is running on your device.",
      "Found the Kavlen service",
      "Connecting to device",
      "Connected to device over Bluetooth",
      "Disconnected from Bluetooth"};
  EXPECT_EQ(statuses, expected);
  // The disconnect does not put this back to 0; the loss shows in LinkDown and LinkLost instead.
  EXPECT_EQ(BluetoothConnected.load(), 1);
  EXPECT_TRUE(LinkDown.load());
  EXPECT_TRUE(LinkLost.load());
  EXPECT_EQ(link_->slot().Current(), nullptr) << "the socket was withdrawn at the disconnect";
  EXPECT_EQ(links_up_, 1);
  // The count rises in the double's socket constructor and falls in its destructor, so 0 means the
  // link has let go of its socket.
  EXPECT_EQ(world_->sockets_open, 0);
  EXPECT_EQ(world_->Count("cleanup"), 1);
}

TEST_F(SocketLinkTest, ALostConnectionIsSearchedForAgainEverySecondWithTheLostWording) {
  // Empty scripts: each connection succeeds and its first receive returns 0, which the link takes
  // as the phone closing.
  world_->connections = {std::make_shared<ByteScript>(), std::make_shared<ByteScript>()};
  searches_ = 2;
  ui_.QueuePick(0);
  Discover();
  // The pause also follows the last search, so two searches give two pauses.
  EXPECT_EQ(pauses_, (std::vector<std::uint32_t>{1000, 1000}));
  EXPECT_EQ(world_->Count("connect "), 2);
  EXPECT_EQ(world_->Count("services 00:1A:7D:DA:71:01"), 2);
  EXPECT_TRUE(Shown("Looking for Kavlen, make sure Kavlen is running and Bluetooth is enabled."));
  EXPECT_EQ(ui_.Pickers().size(), 1u);  // one inquiry and one picker for the whole run
}

TEST_F(SocketLinkTest, APhoneWithoutTheServiceIsSearchedAgainWithOneLinePerService) {
  // One name differs in case and the other merely starts with the right word, so neither may be
  // accepted: the match is on the whole name, case included.
  world_->devices = {{"Phone", "AA", {"kavlen", "Kavlen Pro"}}};
  searches_ = 2;
  ui_.QueuePick(0);
  Discover();
  const std::string search =
      "Beginning Kavlen Service search\r\n"
      "Getting next service on the list with code: 10014\r\n"
      "Found Service - kavlen\r\n"
      "Getting next service on the list with code: 10014\r\n"
      "Found Service - Kavlen Pro\r\n"
      "Getting next service on the list with code: 10110\r\n";
  EXPECT_EQ(Log(), search + search);
  EXPECT_EQ(world_->Count("connect "), 0);
}

TEST_F(SocketLinkTest, AFailedConnectIsReportedAndTheSearchGoesOn) {
  // Connect then fails with 10061, the code expected in the log below.
  world_->connects = false;
  ui_.QueuePick(0);
  Discover();
  std::vector<RecordingUi::Box> boxes = ui_.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Failed to connect to the Kavlen service");
  EXPECT_EQ(boxes[0].caption, "Kavlen - Error");
  EXPECT_NE(Log().find("Connecting to Device, Code:0\r\n"
                       "Failed to connect to the Kavlen service, Code:10061! \r\n"
                       "Disconnected! \r\n"
                       "Getting next service on the list with code: 10110\r\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(BluetoothConnected.load(), 0);
  // LinkLost is set although no connection was ever made, so it also covers a failed attempt.
  EXPECT_TRUE(LinkLost.load());
}

TEST_F(SocketLinkTest, ThePickersAnswersDecideWhatHappens) {
  struct Case {
    const char* name;
    int answer;
    bool converts;
    const char* connected;  // the address connected to, or none
    bool stops;
    std::size_t boxes;
  };
  // An answer is an index into the devices in the order the inquiry gave them. Index 1 must reach
  // address B, which a lookup by the shared name "Phone" could not tell from A.
  const Case cases[] = {
      {"the second of two same-named phones", 1, true, "connect B/Kavlen", false, 0},
      {"an unnamed device", 2, true, "connect C/Kavlen", false, 0},
      {"OK with nothing selected: no link, a new pass", kPickerNothingSelected, true, nullptr,
       false, 0},
      {"cancel: the program stops", kPickerCancelled, true, nullptr, true, 0},
      {"the address does not convert", 0, false, nullptr, false, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The previous case ended with KeepRunning cleared, or with the stop event set after a cancel.
    // `pauses_` is not emptied, which does no harm here: with `searches_` at 1, any later pause
    // still meets the limit.
    ResetProcessState();
    world_ = std::make_shared<SocketWorld>();
    world_->devices = {
        {"Phone", "A", {"Kavlen"}}, {"Phone", "B", {"Kavlen"}}, {"", "C", {"Kavlen"}}};
    world_->address_converts = test.converts;
    stack_ = FakeSocketStack(world_);
    // `ui_` keeps its boxes from case to case, so each case counts just the ones it added.
    std::size_t boxes_before = ui_.Boxes().size();
    ui_.QueuePick(test.answer);
    Discover();
    EXPECT_EQ(ui_.Pickers().back(), (std::vector<std::string>{"Phone", "Phone", "Unknown Device"}));
    if (test.connected) {
      EXPECT_EQ(world_->Count("connect "), 1);
      EXPECT_EQ(world_->Count(test.connected), 1);
    } else {
      // Without a usable choice the run must end before the service search, not merely before the
      // connect.
      EXPECT_EQ(world_->Count("services "), 0);
    }
    EXPECT_EQ(StopEvent().IsSet(), test.stops);
    EXPECT_EQ(ui_.Boxes().size() - boxes_before, test.boxes);
    if (test.boxes) {
      EXPECT_EQ(ui_.Boxes().back().text, "Could not determine device address");
    }
  }
}

TEST_F(SocketLinkTest, ADeviceLookupThatCannotBeginShowsTheSocketError) {
  world_->device_lookup_begins = false;
  Discover();
  EXPECT_EQ(ui_.Text(kControlStatus), "SOCKET ERROR (10050)");
  EXPECT_TRUE(ui_.Pickers().empty());
  // Cleanup is due even when the lookup failed after a good startup. It is checked here because
  // the record of calls runs on through the later parts of this test.
  EXPECT_EQ(world_->Count("cleanup"), 1);
  // Where the platform knows what to do about the code, the status says it under the code.
  ResetProcessState();
  // `device_lookup_begins` is still false from above; just the code and its advice change.
  world_->device_lookup_error = 19;
  world_->advice = "No Bluetooth adapter was found";
  Discover();
  EXPECT_EQ(ui_.Text(kControlStatus), "SOCKET ERROR (19)\nNo Bluetooth adapter was found");
  // A stack that does not start leaves its first text.
  ResetProcessState();
  world_->starts = false;
  Discover();
  EXPECT_EQ(ui_.Text(kControlStatus), "Checking for Kavlen with Microsoft Stack");
}

TEST_F(SocketLinkTest, FailedDeliveriesAndCountsBeyondTheBoundEndTheConnectionWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(MemoryAdapter&)> adapter;
    Bytes sent;
    const char* line;
  };
  // The second case sends a count one above the limit, the smallest that must be refused, with 50
  // bytes behind it.
  const Case cases[] = {
      {"the write fails at once", [](MemoryAdapter& a) { a.FailWrites(1167); },
       Frame(Packet(20, 1)), "Leaving Connection Loop, Device IoControl Failed, Code:1167\r\n"},
      {"a count beyond the bound", [](MemoryAdapter&) {},
       Join({Count(kLinkFrameMaxCount + 1), Packet(50, 1)}),
       "Leaving Connection Loop, Frame count too large. \r\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetProcessState();
    test.adapter(adapter_);
    auto script = std::make_shared<ByteScript>();
    script->Add(test.sent);
    script->Add(Frame(Packet(20, 2)));  // never read
    world_->connections = {script};
    stack_ = FakeSocketStack(world_);
    ui_.QueuePick(0);
    Discover();
    // The two lines are searched for as one string, so nothing may be logged between the reason
    // and the disconnect.
    EXPECT_NE(Log().find(std::string(test.line) + "Disconnected! \r\n"), std::string::npos)
        << Log();
    // Neither a packet whose write failed nor a refused frame counts as received.
    EXPECT_EQ(PacketsReceived.load(), 0u);
    // `adapter_` is shared by the cases, so the failure set by one must not reach the next.
    adapter_.FailWrites(0);
  }
}

TEST_F(SocketLinkTest, ThePumpsFramesGoOutOnThePublishedSocket) {
  auto script = std::make_shared<ByteScript>();
  // The phone waits for the pump's frame before it closes.
  script->Add(Frame(Packet(10, 1)));
  // An empty entry keeps the script from being used up. If the first read takes the whole frame,
  // the socket would otherwise report the close without a second read, and the hook below would
  // not run.
  script->Add({});
  // Runs on the link's own thread before the read takes the script's lock, so the Send inside can
  // take that lock. Capturing locals by reference holds because Discover waits for Run.
  script->on_read = [&](int number) {
    if (number != 2) return;
    ASSERT_NE(link_->slot().Current(), nullptr);
    Bytes frame = Frame(Packet(30, 7));
    SendOutcome sent = link_->Send(frame.data(), 30);
    EXPECT_EQ(sent.kind, SendOutcome::Kind::kSent);
    // The caller passes the packet length, 30, with the four count bytes already in front of it in
    // the buffer; the outcome counts all 34.
    EXPECT_EQ(sent.counted, 34u);
  };
  world_->connections = {script};
  ui_.QueuePick(0);
  Discover();
  EXPECT_EQ(script->Writes(), std::vector<Bytes>{Frame(Packet(30, 7))});
}

}  // namespace
}  // namespace kavlen
