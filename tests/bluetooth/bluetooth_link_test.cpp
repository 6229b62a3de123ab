// The Bluetooth link as the program runs it: the supervisor's passes over both kinds of stack,
// and how they end. Wherever the run ends (the WIDCOMM link gives up, or the program stops
// during a pass, an inquiry, a lookup, a connect or a connection to a phone that says
// nothing), the socket link is not started once the run is over, the link's end ends the
// program, and every thread is waited for within a bound. The stack doubles block as the real
// ones do: an inquiry until it is ended, a receive or a connect until the socket is shut down.
#include "bluetooth/bluetooth_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "adapter/memory_adapter.h"
#include "process/state.h"
#include "tests/bluetooth/support/fake_stacks.h"
#include "tests/bluetooth/support/log_folder.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using namespace kavlen::testing;

constexpr auto kBound = std::chrono::seconds(10);

BdAddress Address(std::uint8_t last) {
  return {0x00, 0x1A, 0x7D, 0xDA, 0x71, last};
}

class BluetoothLinkTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetProcessState();
    AdapterDevice = &adapter_;
    WriteOverlapped = &record_;
    widcomm_ = std::make_shared<WidcommWorld>();
    sockets_ = std::make_shared<SocketWorld>();
    socket_stack_ = FakeSocketStack(sockets_);
    widcomm_options_.com_opener = FakeComOpener(widcomm_);
    widcomm_options_.sleep = [](std::uint32_t) {};  // the adapter countdown without its pauses
  }
  void TearDown() override {
    AdapterDevice = nullptr;
    WriteOverlapped = nullptr;
  }
  std::unique_ptr<Link> MakeLink() {
    return CreateBluetoothLink(FakeWidcommStackFactory(widcomm_), widcomm_options_,
                               socket_stack_.get(), socket_options_);
  }
  bool Shown(const std::string& status) {
    std::vector<std::string> all = ui_.History(kControlStatus);
    return std::find(all.begin(), all.end(), status) != all.end();
  }

  LogFolder folder_;
  RecordingUi ui_;
  MemoryAdapter adapter_;
  AdapterRecord record_;
  std::shared_ptr<WidcommWorld> widcomm_;
  std::shared_ptr<SocketWorld> sockets_;
  std::unique_ptr<SocketStack> socket_stack_;
  WidcommLinkOptions widcomm_options_;
  SocketLinkOptions socket_options_;
};

enum class Ending {
  kByItself,   // the link ends the run on its own
  kStopEvent,  // the program stops (a signal, the window closed): StopEvent alone
  kStop,       // the program's shutdown stops the link
};

struct EndCase {
  const char* name;
  std::function<void(BluetoothLinkTest&)> arrange;
  // Where the link stands when the run ends (nothing for a link that ends by itself).
  std::function<bool(BluetoothLinkTest&)> reached;
  Ending ending;
  bool socket_link_ran;  // DiscoverDevices was called
  int connects;          // sockets the socket link connected or tried to
};

void WidcommPhone(BluetoothLinkTest& t) {
  t.widcomm_->devices = {{Address(1), "Phone", {"Kavlen"}}};
  t.widcomm_->connections = {std::make_shared<ByteScript>()};
  t.widcomm_->phone_stays = true;
  t.ui_.QueuePick(0);
}

void SocketPhone(BluetoothLinkTest& t) {
  t.widcomm_->present = false;
  t.sockets_->devices = {{"Phone", "00:1A:7D:DA:71:01", {"OBEX", "Kavlen"}}};
  t.ui_.QueuePick(0);
}

bool Status(BluetoothLinkTest& t, const char* text) {
  return t.ui_.WaitForText(kControlStatus, text, 10000);
}

TEST_F(BluetoothLinkTest, TheRunEndsWhereverItIsAndNothingRunsOn) {
  const EndCase cases[] = {
      {"the WIDCOMM link gives up: its stack's server is down",
       [](BluetoothLinkTest& t) { t.widcomm_->server_running = [] { return false; }; }, nullptr,
       Ending::kByItself, false, 0},
      {"the WIDCOMM link gives up: the adapter never gets ready",
       [](BluetoothLinkTest& t) { t.widcomm_->adapter_ready = [] { return false; }; }, nullptr,
       Ending::kByItself, false, 0},
      {"StopEvent during a WIDCOMM pass, connected to a silent phone", WidcommPhone,
       [](BluetoothLinkTest& t) { return Status(t, "Connected to Kavlen"); }, Ending::kStopEvent,
       false, 0},
      {"Stop during a WIDCOMM pass, connected to a silent phone", WidcommPhone,
       [](BluetoothLinkTest& t) { return Status(t, "Connected to Kavlen"); }, Ending::kStop, false,
       0},
      {"StopEvent during the WIDCOMM inquiry",
       [](BluetoothLinkTest& t) { t.widcomm_->inquiry_hangs = true; },
       [](BluetoothLinkTest& t) { return Status(t, "Waiting for inquiry to complete"); },
       Ending::kStopEvent, false, 0},
      {"Stop during the socket link's inquiry",
       [](BluetoothLinkTest& t) {
         SocketPhone(t);
         t.sockets_->device_lookup_hook = [] { StopEvent().Wait(kInfinite); };
       },
       [](BluetoothLinkTest& t) { return Status(t, "Looking for Bluetooth enabled devices"); },
       Ending::kStop, true, 0},
      {"StopEvent during a service lookup that then finds the service",
       [](BluetoothLinkTest& t) {
         SocketPhone(t);
         t.sockets_->service_lookup_hook = [] { StopEvent().Wait(kInfinite); };
       },
       [](BluetoothLinkTest& t) {
         return Status(
             t, "Looking for Kavlen service, please make sure Kavlen is running on your device.");
       },
       Ending::kStopEvent, true, 0},
      {"Stop while a connect waits",
       [](BluetoothLinkTest& t) {
         SocketPhone(t);
         t.sockets_->connect_blocks = true;
       },
       [](BluetoothLinkTest& t) { return Status(t, "Connecting to device"); }, Ending::kStop, true,
       1},
      {"StopEvent while connected to a silent phone",
       [](BluetoothLinkTest& t) {
         SocketPhone(t);
         t.sockets_->silent_phone = true;
       },
       [](BluetoothLinkTest& t) { return Status(t, "Connected to device over Bluetooth"); },
       Ending::kStopEvent, true, 1},
      {"Stop while connected to a silent phone",
       [](BluetoothLinkTest& t) {
         SocketPhone(t);
         t.sockets_->silent_phone = true;
       },
       [](BluetoothLinkTest& t) { return Status(t, "Connected to device over Bluetooth"); },
       Ending::kStop, true, 1},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    std::unique_ptr<Link> link = MakeLink();
    link->Start();
    if (c.reached) {
      ASSERT_TRUE(c.reached(*this));
      ASSERT_FALSE(StopEvent().IsSet());
    }
    switch (c.ending) {
      case Ending::kByItself:
        break;
      case Ending::kStopEvent:
        StopEvent().Set();
        break;
      case Ending::kStop:
        link->Stop();
        break;
    }
    // Every thread of the link ends within the bound.
    auto joined = std::async(std::launch::async, [&link] { link->Join(); });
    ASSERT_EQ(joined.wait_for(kBound), std::future_status::ready) << "the link did not end";
    EXPECT_TRUE(StopEvent().IsSet()) << "the link's end is the program's";
    EXPECT_EQ(sockets_->Count("startup") > 0, c.socket_link_ran);
    EXPECT_EQ(sockets_->Count("connect "), c.connects)
        << ::testing::PrintToString(sockets_->Calls());
    EXPECT_EQ(sockets_->sockets_open, 0);
    EXPECT_EQ(live_fake_threads.load(), 0);
    EXPECT_TRUE(ui_.Boxes().empty()) << "no failure is shown for a run that ends";
    EXPECT_EQ(link->slot().Current(), nullptr);
    link.reset();
  }
}

// Passes go on while the run does: with no WIDCOMM stack and OK with nothing selected in the
// picker, each pass runs the socket link's inquiry again, half a second after the last.
TEST_F(BluetoothLinkTest, PassesRunBothStacksUntilTheRunEnds) {
  widcomm_->present = false;
  ui_.QueuePick(kPickerNothingSelected);
  ui_.QueuePick(kPickerNothingSelected);
  ui_.QueuePick(kPickerCancelled);  // the third pass's picker stops the program
  std::unique_ptr<Link> link = MakeLink();
  link->Start();
  auto joined = std::async(std::launch::async, [&link] { link->Join(); });
  ASSERT_EQ(joined.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(sockets_->Count("inquiry"), 3);
  std::vector<std::string> statuses = ui_.History(kControlStatus);
  EXPECT_EQ(statuses.front(), kTextStartInBluetoothMode);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Checking For WIDCOMM"), 3);
  EXPECT_TRUE(StopEvent().IsSet());
}

// The pump's frames go to the part of the pass that is connected, and nowhere between parts.
TEST_F(BluetoothLinkTest, TheCurrentPartCarriesThePumpsFrames) {
  SocketPhone(*this);
  sockets_->silent_phone = true;
  std::unique_ptr<Link> link = MakeLink();
  Bytes frame = Frame(Packet(40, 3));
  EXPECT_EQ(link->Send(frame.data(), 40).kind, SendOutcome::Kind::kNotSent) << "no part yet";
  // Whoever reads "Connected" must find the link up already, not a moment later.
  std::atomic<bool> up_when_shown{false};
  ui_.set_on_text([&](ControlId id, const std::string& text) {
    if (id == kControlStatus && text == "Connected to device over Bluetooth")
      up_when_shown = link->Poll() == LinkUp::kUp && !LinkDown;
  });
  link->Start();
  ASSERT_TRUE(ui_.WaitForText(kControlStatus, "Connected to device over Bluetooth", 10000));
  EXPECT_TRUE(up_when_shown) << "the status said connected before the link was up";
  EXPECT_EQ(link->Poll(), LinkUp::kUp);
  SendOutcome sent = link->Send(frame.data(), 40);
  EXPECT_EQ(sent.kind, SendOutcome::Kind::kSent);
  EXPECT_EQ(sent.counted, 44u);
  link->Stop();
  link->Join();
  ui_.set_on_text(nullptr);
  EXPECT_EQ(link->Send(frame.data(), 40).kind, SendOutcome::Kind::kStop);
  LinkFace face = link->Face();
  EXPECT_EQ(face.icon, kBitmapBluetooth);
  EXPECT_STREQ(face.connection_text, "Bluetooth");
  EXPECT_STREQ(face.connected_status, "Connected to BlackBerry");
}

}  // namespace
}  // namespace kavlen
