#include "app/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "adapter/memory_adapter.h"
#include "android/relay/connection_store.h"
#include "app/main_window.h"
#include "base/platform.h"
#include "process/state.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

// Records the order in which start-up and shutdown reach the outside world.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  bool Has(const std::string& call) {
    auto all = calls();
    return std::find(all.begin(), all.end(), call) != all.end();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Lets the test keep the adapter's host side after the run released its device.
class ForwardingAdapter : public Adapter {
 public:
  explicit ForwardingAdapter(MemoryAdapter& to) : to_(to) {}
  IoResult Start(AdapterRecord& r) override { return to_.Start(r); }
  IoResult ReadPacket(AdapterRecord& r, std::uint8_t* out, std::uint32_t n) override {
    return to_.ReadPacket(r, out, n);
  }
  IoResult WritePacket(AdapterRecord& r, const std::uint8_t* p, std::uint32_t n) override {
    return to_.WritePacket(r, p, n);
  }
  IoResult ClearIrp(AdapterRecord& r) override { return to_.ClearIrp(r); }
  std::uint32_t CompletedBytes(AdapterRecord& r) override { return to_.CompletedBytes(r); }

 private:
  MemoryAdapter& to_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    folder_ = fs::temp_directory_path() /
              ("kavlen-program-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    env_.usage_store_opened = [] { return true; };
    env_.record_usage = [this](double in, double out, std::uint32_t pin, std::uint32_t pout) {
      log_.Add("record");
      recorded_ = {in, out, static_cast<double>(pin), static_cast<double>(pout)};
      return true;
    };
    env_.lock_folder = folder_.string();
    env_.library_folder = KAVLEN_BIN_DIR;
    env_.install_crash_handler = [this] { log_.Add("crash-handler"); };
    env_.install_host_service = [this] { log_.Add("install-service"); };
    env_.send_host_service_control = [this](int code) {
      log_.Add("control:" + std::to_string(code));
    };
    env_.open_adapter = [this](int*) -> std::unique_ptr<Adapter> {
      log_.Add("open-adapter");
      adapter_ = &host_adapter_;
      if (start_error_) host_adapter_.FailStart(start_error_);
      return std::make_unique<ForwardingAdapter>(host_adapter_);
    };
    env_.open_connection_state_store = [this] {
      log_.Add("store-open");
      return true;
    };
    env_.close_connection_state_store = [this] { log_.Add("store-close"); };
    // By default the link comes up at once and stays up until the program stops.
    env_.link_supervisor = [](ChannelClient*) {
      LinkDown = false;
      BluetoothConnected = 1;
      StopEvent().Wait(kInfinite);
      return 0;
    };
    env_.relay_outbound = [](std::uint8_t*, std::uint32_t length) -> std::optional<std::uint32_t> {
      return length;
    };
    ui_.set_chooser_result(kAndroidUsb);
  }

  void TearDown() override {
    SetUserInterface(nullptr);
    fs::remove_all(folder_);
  }

 public:
  fs::path folder_;
  RecordingUi ui_{false};
  ProgramEnvironment env_;
  CallLog log_;
  MemoryAdapter host_adapter_;
  MemoryAdapter* adapter_ = nullptr;
  int start_error_ = 0;
  std::vector<double> recorded_;
};

struct FailureRow {
  const char* name;
  std::function<void(ProgramTest&, ProgramEnvironment&, std::unique_ptr<InstanceLock>&)> arrange;
  const char* text;  // nullptr: no message box
  const char* caption;
  bool window_shown;  // the row comes after the main window exists
};

class StartupFailureTest : public ProgramTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartupFailureTest, ShowsItsMessageReleasesAndExitsWithMinusOne) {
  const FailureRow& row = GetParam();
  std::unique_ptr<InstanceLock> other_instance;
  row.arrange(*this, env_, other_instance);

  EXPECT_EQ(RunProgram(env_), -1);

  auto boxes = ui_.Boxes();
  if (row.text) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, row.text);
    EXPECT_EQ(boxes[0].caption, row.caption);
    EXPECT_EQ(boxes[0].icon, BoxIcon::kError);
    EXPECT_EQ(boxes[0].owned, row.window_shown);  // owned by the main window once it exists
  } else {
    EXPECT_TRUE(boxes.empty());
  }
  auto events = ui_.Events();
  bool window = std::find(events.begin(), events.end(), "ui-thread") != events.end();
  EXPECT_EQ(window, row.window_shown);
  // Exit code 129 goes to the host service on every exit after the service step.
  EXPECT_EQ(log_.Has("control:129"), row.window_shown);
  EXPECT_FALSE(log_.Has("record"));
  if (row.window_shown) {
    EXPECT_EQ(events.back(), "end:-1");
    EXPECT_NE(std::find(events.begin(), events.end(), "tray-"), events.end());
  }
  // Nothing of the run is left behind: a new instance may start.
  std::unique_ptr<InstanceLock> next;
  if (!other_instance) {
    EXPECT_EQ(InstanceLock::Acquire(kInstanceLockName, &next, folder_.string()),
              InstanceLock::Result::kAcquired);
  }
  EXPECT_EQ(AdapterDevice, nullptr);
  EXPECT_EQ(HashString.load(), nullptr);
  StopEvent().Set();  // ends a supervisor left running by the teardown path
}

const FailureRow kFailureRows[] = {
    {"A_HistoryStore",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.usage_store_opened = [] { return false; };
     },
     "Failed to initialize history information", "Error - Kavlen", false},
    {"B_SecondInstance",
     [](ProgramTest&, ProgramEnvironment& env, std::unique_ptr<InstanceLock>& other) {
       ASSERT_EQ(InstanceLock::Acquire(kInstanceLockName, &other, env.lock_folder),
                 InstanceLock::Result::kAcquired);
     },
     "The application is already running", "Error", false},
    {"C_NoHashingLibrary",
     [](ProgramTest& t, ProgramEnvironment& env, auto&) {
       env.library_folder = t.folder_.string();
     },
     "Could not load all of the required libraries", "Error", false},
    {"D_NoHashingFunction",
     [](ProgramTest&, ProgramEnvironment& env, auto&) { env.library_folder = KAVLEN_NOHASH_DIR; },
     "Could not load the hashing function", "Error", false},
    {"E_NoAdapter",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.open_adapter = [](int*) { return std::unique_ptr<Adapter>(); };
     },
     "Could not connect to network adapter", "Error", true},
    {"F_WriteEvent",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.record_fails = [](int w) { return w == 0; };
     },
     "Could not create the write event", "Error", true},
    {"G_ReadEvent",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.record_fails = [](int w) { return w == 1; };
     },
     "Could not create the read event", "Error", true},
    {"H_PumpEvent",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.record_fails = [](int w) { return w == 2; };
     },
     "Could not create the overlapped event", "Error", true},
    {"I_ChooserQuit",
     [](ProgramTest& t, ProgramEnvironment&, auto&) { t.ui_.set_chooser_result(kConnectionNone); },
     nullptr, nullptr, true},
    {"J_StopWhileWaitingForTheLink",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.link_supervisor = [](ChannelClient*) {
         StopEvent().Set();
         return 0;
       };
     },
     nullptr, nullptr, true},
    {"K_DriverStart", [](ProgramTest& t, ProgramEnvironment&, auto&) { t.start_error_ = 31; },
     "Failed to start the driver", "Error", true},
    // The link is up and the driver started; the Android link's store cannot be made.
    {"ConnectionStoreCannotBeOpened",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.open_connection_state_store = [] {
         ConnectionStoreSql sql = kConnectionStoreSql;
         sql.statements[9] = "SELECT Ack, Data FROM NoSuchTable";
         return OpenConnectionStateStoreWith(sql);
       };
     },
     "Could not create the connection state store: no such table: NoSuchTable", "Error", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, StartupFailureTest, ::testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, AndroidRunPumpsUntilExitThenShutsDownInOrder) {
  std::thread host([this] {
    ASSERT_TRUE(ui_.WaitForText(kControlStatus, "Connected to Android", 10000));
    adapter_->HostSends(std::vector<std::uint8_t>(1500, 0x45));
    // The packet is counted once the pump handed it to the relay.
    std::uint64_t deadline = MonotonicMs() + 10000;
    while (PacketsSent.load() == 0 && MonotonicMs() < deadline) SleepMs(5);
    OnMainWindowCommand(kButtonExit);
  });
  EXPECT_EQ(RunProgram(env_), 0);
  host.join();

  auto statuses = ui_.History(kControlStatus);
  std::vector<std::string> expected = {"Connecting to Driver", "Connected to Driver",
                                       "Choose a connection type", "Connected to Android",
                                       "Quitting"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(ui_.Text(kControlPhoneType), "Android");
  EXPECT_EQ(ui_.Text(kControlConnectionText), "USB");
  EXPECT_EQ(ui_.Image(kControlConnectionIcon), kBitmapUsb);
  EXPECT_FALSE(ui_.Enabled(kButtonExit));

  std::vector<std::string> order = {"crash-handler", "install-service", "control:131",
                                    "control:128",   "open-adapter",    "store-open",
                                    "store-close",   "record",          "control:129"};
  EXPECT_EQ(log_.calls(), order);
  ASSERT_EQ(recorded_.size(), 4u);
  EXPECT_DOUBLE_EQ(recorded_[1], 1504 * kBytesToMegabytes);  // megabytes out
  EXPECT_EQ(recorded_[3], 1.0);                              // packets out
  EXPECT_EQ(host_adapter_.clear_requests(), 1);              // the pending read was released
  auto events = ui_.Events();
  EXPECT_EQ(events.back(), "end:-1");
  EXPECT_EQ(AdapterDevice, nullptr);
  EXPECT_FALSE(KeepRunning.load());
}

struct LinkRow {
  int type;
  const char* status;
  const char* connection_text;
  int bitmap;
};

class LinkWaitTest : public ProgramTest, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(LinkWaitTest, WaitsForItsLinkAndNamesIt) {
  const LinkRow& row = GetParam();
  ui_.set_chooser_result(row.type);
  struct Client : ChannelClient {
    bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
    int GetState() const override { return kConnected; }
    int Run() override { return 0; }
    void ReleaseInterface() override { released = true; }
    bool released = false;
  };
  env_.create_channel_client = [] { return std::make_unique<Client>(); };
  std::thread stopper([this, &row] {
    if (ui_.WaitForText(kControlStatus, row.status, 10000)) OnMainWindowCommand(kButtonExit);
  });
  EXPECT_EQ(RunProgram(env_), 0);
  stopper.join();
  EXPECT_EQ(ui_.Text(kControlConnectionText), row.connection_text);
  EXPECT_EQ(ui_.Image(kControlConnectionIcon), row.bitmap);
  auto statuses = ui_.History(kControlStatus);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), row.status), statuses.end());
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkWaitTest,
    ::testing::Values(LinkRow{kBlackBerryUsb, "Connected to BlackBerry", "USB", kBitmapUsb},
                      LinkRow{kBlackBerryBluetooth, "Connected to BlackBerry", "Bluetooth",
                              kBitmapBluetooth},
                      LinkRow{kAndroidUsb, "Connected to Android", "USB", kBitmapUsb}));

// The Android link counts as up once LinkDown was clear at five polls in a row; a poll that
// finds it set again starts the count over. The link is stepped in time with the polls.
TEST_F(ProgramTest, AndroidLinkIsUpAfterFiveClearPollsInARow) {
  struct Case {
    const char* name;
    std::string link_down;  // LinkDown at each poll, 'd' set, 'c' clear; the last one stays
    int polls;              // the poll at which the wait ends
  };
  const Case cases[] = {
      {"clear from the first poll", "c", 5},
      {"down at first", "ddc", 7},
      {"set again at the fifth poll", "ccccdc", 10},
      {"set again after four, twice", "ccccdccccdc", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    int polls = 0;
    env_.link_poll = [&c, &polls] {
      std::size_t at =
          std::min<std::size_t>(static_cast<std::size_t>(polls), c.link_down.size() - 1);
      LinkDown = c.link_down[at] == 'd';
      ++polls;
    };
    env_.link_supervisor = [](ChannelClient*) { return StopEvent().Wait(kInfinite) ? 0 : 1; };
    std::thread stopper([this] {
      if (ui_.WaitForText(kControlStatus, "Connected to Android", 10000))
        OnMainWindowCommand(kButtonExit);
    });
    EXPECT_EQ(RunProgram(env_), 0);
    stopper.join();
    EXPECT_EQ(polls, c.polls);
  }
}

// A teardown does not wait for the link supervisor, which may still be delivering a packet
// to the adapter: the adapter is out of reach of new users but not freed under it.
TEST_F(ProgramTest, TeardownLeavesTheAdapterToAThreadStillUsingIt) {
  Event torn_down(Event::Mode::kManualReset);
  // Written by the supervisor once it is done with everything of the test's.
  std::atomic<int> delivered{-1};
  env_.link_supervisor = [&torn_down, &delivered](ChannelClient*) {
    Adapter* adapter = AdapterDevice;
    AdapterRecord* record = WriteOverlapped;
    StopEvent().Set();  // the wait for the link ends: teardown
    IoStatus status = IoStatus::kError;
    if (adapter && record && torn_down.Wait(10000)) {
      const std::uint8_t packet[20] = {0x45};
      status = adapter->WritePacket(*record, packet, sizeof packet).status;
    }
    delivered = static_cast<int>(status);
    return 0;
  };
  EXPECT_EQ(RunProgram(env_), -1);
  EXPECT_EQ(AdapterDevice, nullptr) << "no new user reaches the adapter";
  EXPECT_EQ(WriteOverlapped, nullptr);
  torn_down.Set();
  const std::uint64_t deadline = MonotonicMs() + 10000;
  while (delivered.load() < 0 && MonotonicMs() < deadline) SleepMs(5);
  EXPECT_EQ(delivered.load(), static_cast<int>(IoStatus::kDone));
  EXPECT_EQ(host_adapter_.TakeDelivered().size(), 1u);
}

TEST_F(ProgramTest, FailedChannelClientEndsStartUpWithoutAMessage) {
  ui_.set_chooser_result(kBlackBerryUsb);
  struct Failed : ChannelClient {
    bool Write(const std::uint8_t*, std::uint32_t) override { return false; }
    int GetState() const override { return kFailed; }
    int Run() override { return 0; }
    void ReleaseInterface() override {}
  };
  env_.create_channel_client = [] { return std::make_unique<Failed>(); };
  EXPECT_EQ(RunProgram(env_), -1);
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_TRUE(log_.Has("control:129"));
  StopEvent().Set();
}

TEST_F(ProgramTest, ClearRequestTracesItsOutcome) {
  struct Row {
    int error;
    const char* trace;
  };
  for (Row row : {Row{0, "The clear IRP has been sent successfully\r\n"},
                  Row{1, "Could not send the clear IRP command!.... BSOD may follow\r\n"}}) {
    host_adapter_.FailClear(row.error);
    std::string out;
    std::thread stopper([this] {
      if (ui_.WaitForText(kControlStatus, "Connected to Android", 10000))
        OnMainWindowCommand(kButtonExit);
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(RunProgram(env_), 0);
    out = ::testing::internal::GetCapturedStdout();
    stopper.join();
    EXPECT_EQ(out, row.trace);
    ResetProcessState();
  }
}

TEST_F(ProgramTest, HashingLibraryIsBoundWhileRunning) {
  std::string digest;
  std::thread stopper([this, &digest] {
    if (ui_.WaitForText(kControlStatus, "Connected to Android", 10000)) {
      if (HashStringFunction hash = HashString.load()) digest = hash("abc");
      OnMainWindowCommand(kButtonExit);
    }
  });
  EXPECT_EQ(RunProgram(env_), 0);
  stopper.join();
  EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1("abc"), FIPS 180
}

}  // namespace
}  // namespace kavlen
