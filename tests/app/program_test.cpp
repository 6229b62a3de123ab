/*
 * Drives RunProgram from start to exit with its surroundings replaced, and checks the messages,
 * the order of the steps, the exit code and what is left afterwards. The fixture fills a
 * ProgramEnvironment whose callbacks write to one call log and hand the run a link and an adapter
 * that the test controls. RunProgram occupies the test's own thread, so a test that lets a run
 * succeed first starts a second thread, which waits for a status text and then gives the exit
 * command. StopEvent, KeepRunning, AdapterDevice and the like are shared by the whole process, so
 * a test that runs the program twice resets them in between.
 */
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
#include "tests/fakes/test_link.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

// Records the order in which start-up and shutdown reach the outside world.
class CallLog {
 public:
  // Callbacks may come from different threads; the log's order is the order in which they get the
  // lock.
  void Add(std::string call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  // Hands out a copy made under the lock, so the caller can walk it while entries are still being
  // added.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // Looks for the whole entry, not a part of it. It must not hold lock_ itself: calls() takes it,
  // and a std::mutex cannot be locked twice by one thread.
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
  // Not owned: the memory adapter has to outlive this object, as the fixture's host_adapter_ does.
  MemoryAdapter& to_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    // Process id and test name keep the lock file of one test apart from those of tests running at
    // the same time in other processes.
    folder_ = fs::temp_directory_path() /
              ("kavlen-program-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterised test's name contains a slash, so folder_ can be two levels deep and both
    // have to be made.
    fs::create_directories(folder_);
    env_.usage_store_opened = [] { return true; };
    env_.record_usage = [this](double in, double out, std::uint32_t pin, std::uint32_t pout) {
      log_.Add("record");
      // The order here is what the tests index: 0 megabytes in, 1 megabytes out, 2 packets in, 3
      // packets out.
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
    // The run gets a forwarder to own and destroy, while host_adapter_ stays with the fixture, so
    // its delivered packets and clear requests can still be read after RunProgram returns.
    env_.open_adapter = [this](int*) -> std::unique_ptr<Adapter> {
      log_.Add("open-adapter");
      adapter_ = &host_adapter_;
      // Read when the program opens the adapter, so a test has to set start_error_ before the run;
      // 0 leaves the start alone.
      if (start_error_) host_adapter_.FailStart(start_error_);
      return std::make_unique<ForwardingAdapter>(host_adapter_);
    };
    // By default the link comes up at once and stays up until the program stops.
    env_.create_link = [this](int type) -> std::unique_ptr<Link> {
      auto link = std::make_unique<TestLink>();
      // Taken before the return gives the link away. The pointer does not keep the link alive, so
      // changes belong in arrange_link_.
      link_ = link.get();
      link_type_ = type;
      link->pump_starting = [this] {
        log_.Add("store-open");
        return true;
      };
      link->pump_ended_call = [this] { log_.Add("store-close"); };
      link->stop_call = [this] { log_.Add("link-stop"); };
      // Comes last so that a test can replace the defaults set above, as the row with the failing
      // connection store does with pump_starting.
      if (arrange_link_) arrange_link_(*link);
      return link;
    };
    ui_.set_chooser_result(kAndroidUsb);
  }

  // The process-wide user interface is unset here because ui_ is destroyed with the fixture right
  // afterwards.
  void TearDown() override {
    SetUserInterface(nullptr);
    fs::remove_all(folder_);
  }

 public:
  // Public because the failure rows' arrange functions are not members and reach these through a
  // ProgramTest reference.
  fs::path folder_;
  RecordingUi ui_{false};
  ProgramEnvironment env_;
  CallLog log_;
  MemoryAdapter host_adapter_;
  // Null until the program opens the adapter; a second thread may use it only after a status that
  // comes later, such as "Connected to Android".
  MemoryAdapter* adapter_ = nullptr;
  int start_error_ = 0;
  std::vector<double> recorded_;
  // The link the run made, and the test's changes to it before it starts.
  TestLink* link_ = nullptr;
  int link_type_ = -1;
  std::function<void(TestLink&)> arrange_link_;
};

// One way for start-up to fail: how to bring it about, and what the user should then see.
struct FailureRow {
  const char* name;
  // The last argument lets a row leave behind an instance lock that has to stay held after arrange
  // returns, for the length of the run.
  std::function<void(ProgramTest&, ProgramEnvironment&, std::unique_ptr<InstanceLock>&)> arrange;
  const char* text;  // nullptr: no message box
  const char* caption;
  bool window_shown;  // the row comes after the main window exists
};

// ProgramTest already derives from ::testing::Test, so only the parameter interface is added here;
// TestWithParam would bring in a second Test base.
class StartupFailureTest : public ProgramTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StartupFailureTest, ShowsItsMessageReleasesAndExitsWithMinusOne) {
  const FailureRow& row = GetParam();
  std::unique_ptr<InstanceLock> other_instance;
  // Runs after SetUp, so what a row assigns replaces the working default, and every other step
  // still succeeds.
  row.arrange(*this, env_, other_instance);

  EXPECT_EQ(RunProgram(env_), -1);

  auto boxes = ui_.Boxes();
  if (row.text) {
    // Fatal, because the lines below index the first box.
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
    // A run that returns 0 ends with the same event, so its -1 is not the program's exit code.
    EXPECT_EQ(events.back(), "end:-1");
    EXPECT_NE(std::find(events.begin(), events.end(), "tray-"), events.end());
  }
  // Nothing of the run is left behind: a new instance may start.
  std::unique_ptr<InstanceLock> next;
  // The row with a second instance still holds the lock here, so acquiring it again would tell
  // nothing about the run.
  if (!other_instance) {
    EXPECT_EQ(InstanceLock::Acquire(kInstanceLockName, &next, folder_.string()),
              InstanceLock::Result::kAcquired);
  }
  EXPECT_EQ(AdapterDevice, nullptr);
  EXPECT_EQ(HashString.load(), nullptr);
  // Every way out stops the link it made and waits for it: nothing is left running.
  EXPECT_TRUE(StopEvent().IsSet());
  // Expected of every row, including those that fail before a window or a link exists.
  EXPECT_FALSE(KeepRunning.load());
}

// Each row breaks one step and leaves the others at the fixture's defaults. The names become part
// of the test names, so they have to be unique and made of letters, digits and underscores.
const FailureRow kFailureRows[] = {
    {"A_HistoryStore",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       env.usage_store_opened = [] { return false; };
     },
     "Failed to initialize history information", "Error - Kavlen", false},
    {"B_SecondInstance",
     [](ProgramTest&, ProgramEnvironment& env, std::unique_ptr<InstanceLock>& other) {
       // Takes the lock under the same name and in the same folder as the program will, which is
       // what makes the run find it held.
       ASSERT_EQ(InstanceLock::Acquire(kInstanceLockName, &other, env.lock_folder),
                 InstanceLock::Result::kAcquired);
     },
     "The application is already running", "Error", false},
    {"C_NoHashingLibrary",
     [](ProgramTest& t, ProgramEnvironment& env, auto&) {
       // The test's own folder exists but holds no hashing library, so the loading itself fails;
       // the next row's library loads but lacks the function.
       env.library_folder = t.folder_.string();
     },
     "Could not load all of the required libraries", "Error", false},
    {"D_NoHashingFunction",
     [](ProgramTest&, ProgramEnvironment& env, auto&) { env.library_folder = KAVLEN_NOHASH_DIR; },
     "Could not load the hashing function", "Error", false},
    {"E_NoAdapter",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       // An empty pointer is how open_adapter reports failure.
       env.open_adapter = [](int*) { return std::unique_ptr<Adapter>(); };
     },
     "Could not connect to network adapter", "Error", true},
    {"F_WriteEvent",
     [](ProgramTest&, ProgramEnvironment& env, auto&) {
       // The number selects the record that fails: 0, 1 and 2 lead to the messages about the
       // write, read and overlapped events in these three rows.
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
     [](ProgramTest& t, ProgramEnvironment&, auto&) {
       // The link never reports being up, and its own thread sets StopEvent; start-up has to
       // notice that during its wait and leave without a message box.
       t.arrange_link_ = [](TestLink& link) {
         link.poll = [] { return LinkUp::kWaiting; };
         link.body = [] {
           StopEvent().Set();
           return 0;
         };
       };
     },
     nullptr, nullptr, true},
    {"J_TheLinkEndsWhileStartUpWaits",
     [](ProgramTest& t, ProgramEnvironment&, auto&) {
       // Poll keeps answering that it waits and nothing here sets StopEvent, so only the end of
       // the link's body can release start-up.
       t.arrange_link_ = [](TestLink& link) {
         link.poll = [] { return LinkUp::kWaiting; };
         link.body = [] { return 0; };  // its end is the program's
       };
     },
     nullptr, nullptr, true},
    {"J_TheLinkWillNeverComeUp",
     [](ProgramTest& t, ProgramEnvironment&, auto&) {
       t.arrange_link_ = [](TestLink& link) { link.poll = [] { return LinkUp::kFailed; }; };
     },
     nullptr, nullptr, true},
    {"K_DriverStart", [](ProgramTest& t, ProgramEnvironment&, auto&) { t.start_error_ = 31; },
     "Failed to start the driver", "Error", true},
    // The link is up and the driver started; the Android link's store cannot be made.
    {"ConnectionStoreCannotBeOpened",
     [](ProgramTest& t, ProgramEnvironment&, auto&) {
       t.arrange_link_ = [](TestLink& link) {
         link.pump_starting = [] {
           // Only a copy of the statements is changed. SQLite cannot prepare a statement on a
           // missing table, and its own error text is expected at the end of the message.
           ConnectionStoreSql sql = kConnectionStoreSql;
           sql.statements[9] = "SELECT Ack, Data FROM NoSuchTable";
           return OpenConnectionStateStoreWith(sql);
         };
       };
     },
     "Could not create the connection state store: no such table: NoSuchTable", "Error", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, StartupFailureTest, ::testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ARunPumpsUntilExitThenShutsDownInOrder) {
  arrange_link_ = [](TestLink& link) {
    link.face.phone_type = "Android";
    link.body = [] {
      // Without this the pump would hold the packet back instead of giving it to the link.
      LinkDown = false;
      StopEvent().Wait(kInfinite);
      return 0;
    };
  };
  std::thread host([this] {
    ASSERT_TRUE(ui_.WaitForText(kControlStatus, "Connected to Android", 10000));
    adapter_->HostSends(std::vector<std::uint8_t>(1500, 0x45));
    // The packet is counted once the pump handed it to the link.
    std::uint64_t deadline = MonotonicMs() + 10000;
    while (PacketsSent.load() == 0 && MonotonicMs() < deadline) SleepMs(5);
    // Exit is pressed only after the packet is counted; an earlier stop could end the pump first
    // and leave the record without it.
    OnMainWindowCommand(kButtonExit);
  });
  EXPECT_EQ(RunProgram(env_), 0);
  host.join();

  EXPECT_EQ(link_type_, kAndroidUsb) << "the link is made for the chosen connection type";
  auto statuses = ui_.History(kControlStatus);
  std::vector<std::string> expected = {"Connecting to Driver", "Connected to Driver",
                                       "Choose a connection type", "Connected to Android",
                                       "Quitting"};
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(ui_.Text(kControlPhoneType), "Android");
  EXPECT_EQ(ui_.Text(kControlConnectionText), "USB");
  EXPECT_EQ(ui_.Image(kControlConnectionIcon), kBitmapUsb);
  EXPECT_FALSE(ui_.Enabled(kButtonExit));

  // The link is stopped (and waited for) before its pump side closes and the run is
  // recorded, so that no packet it delivers is left out of the history.
  std::vector<std::string> order = {
      "crash-handler", "install-service", "control:131", "control:128", "open-adapter",
      "store-open",    "link-stop",       "store-close", "record",      "control:129"};
  EXPECT_EQ(log_.calls(), order);
  ASSERT_EQ(recorded_.size(), 4u);
  // The 1500-byte packet travels behind a 4-byte count, so 1500 + 4 = 1504 bytes are recorded as
  // sent.
  EXPECT_DOUBLE_EQ(recorded_[1], 1504 * kBytesToMegabytes);  // megabytes out
  EXPECT_EQ(recorded_[3], 1.0);                              // packets out
  EXPECT_EQ(host_adapter_.clear_requests(), 1);              // the pending read was released
  auto events = ui_.Events();
  EXPECT_EQ(events.back(), "end:-1");
  EXPECT_EQ(AdapterDevice, nullptr);
  EXPECT_FALSE(KeepRunning.load());
}

// Start-up shows what the link says of itself while it waits for it, and once it is up.
TEST_F(ProgramTest, TheWindowShowsTheLinksFace) {
  ui_.set_chooser_result(kBlackBerryBluetooth);
  arrange_link_ = [](TestLink& link) {
    link.face.icon = kBitmapBluetooth;
    link.face.connection_text = "Bluetooth";
    link.face.waiting_status = "Waiting for the phone";
    link.face.connected_status = "Connected to BlackBerry";
    // Up at the third poll.
    auto polls = std::make_shared<int>(0);
    // The count lives on the heap because it must outlast this function and be shared by copies of
    // the callback. Polls one and two answer kWaiting and the third kUp, so the waiting status is
    // due before the connected one.
    link.poll = [polls] { return ++*polls >= 3 ? LinkUp::kUp : LinkUp::kWaiting; };
  };
  std::thread stopper([this] {
    if (ui_.WaitForText(kControlStatus, "Connected to BlackBerry", 10000))
      OnMainWindowCommand(kButtonExit);
  });
  EXPECT_EQ(RunProgram(env_), 0);
  stopper.join();
  EXPECT_EQ(link_type_, kBlackBerryBluetooth);
  EXPECT_EQ(ui_.Text(kControlConnectionText), "Bluetooth");
  EXPECT_EQ(ui_.Image(kControlConnectionIcon), kBitmapBluetooth);
  EXPECT_EQ(ui_.Text(kControlPhoneType), "") << "a face without a phone type leaves it alone";
  std::vector<std::string> statuses = ui_.History(kControlStatus);
  std::vector<std::string> expected = {"Connecting to Driver",     "Connected to Driver",
                                       "Choose a connection type", "Waiting for the phone",
                                       "Connected to BlackBerry",  "Quitting"};
  EXPECT_EQ(statuses, expected);
}

// Every way out waits for the link before the adapter goes: a link thread that still delivers
// a packet once the run ends finds the adapter there, on the teardown path as on shutdown, and
// after a run the history counts that packet too.
TEST_F(ProgramTest, TheAdapterOutlivesTheLinkOnEveryWayOut) {
  // The poll answer stays the same for the whole run: kWaiting keeps start-up waiting until exit
  // is pressed, giving -1, while kUp lets the run begin and end with 0.
  struct Case {
    const char* name;
    LinkUp poll;
    int code;
  };
  const Case cases[] = {{"teardown", LinkUp::kWaiting, -1}, {"shutdown", LinkUp::kUp, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran once for both cases; without this the second would start with StopEvent still set
    // by the first.
    ResetProcessState();
    // Stays -1 if the link's body never gets as far as its delivery; 1 means the delivery was
    // reported as cancelled, 0 that it ended otherwise.
    std::atomic<int> delivered{-1};
    Event running(Event::Mode::kManualReset);
    arrange_link_ = [&c, &delivered, &running](TestLink& link) {
      link.poll = [&c] { return c.poll; };
      link.body = [&delivered, &running] {
        running.Set();
        StopEvent().Wait(kInfinite);
        SleepMs(100);  // the program would have gone on meanwhile, were it not waiting
        const std::uint8_t packet[20] = {0x45};
        // StopEvent is set: the adapter takes the packet, and the delivery says the program
        // stops.
        InboundDelivery done = DeliverInboundPacket(packet, sizeof packet);
        delivered = done.end == DeliveryEnd::kCancelled ? 1 : 0;
        return 0;
      };
    };
    std::thread stopper([this, &c, &running] {
      running.Wait(10000);
      // Only the shutdown case waits for the connected status: in the teardown case it never
      // comes, and in this one an earlier exit would make start-up fail.
      if (c.code == 0) ui_.WaitForText(kControlStatus, "Connected to Android", 10000);
      OnMainWindowCommand(kButtonExit);
    });
    recorded_.clear();
    EXPECT_EQ(RunProgram(env_), c.code);
    stopper.join();
    EXPECT_EQ(delivered.load(), 1);
    // Both cases use the same adapter and expect one packet each, so a packet left over from the
    // first would show in the second.
    EXPECT_EQ(host_adapter_.TakeDelivered().size(), 1u);
    EXPECT_EQ(AdapterDevice, nullptr);
    if (c.code == 0) {
      ASSERT_EQ(recorded_.size(), 4u);
      EXPECT_EQ(recorded_[2], 1.0) << "the packet delivered as the link ended is in the history";
    } else {
      EXPECT_TRUE(recorded_.empty()) << "a start-up that failed records nothing";
    }
  }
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
    // Both rows expect 0: a clear request that fails is traced but does not change the exit code.
    EXPECT_EQ(RunProgram(env_), 0);
    out = ::testing::internal::GetCapturedStdout();
    stopper.join();
    // Compares all that was captured, so any other output to stdout during the run fails the test
    // too.
    EXPECT_EQ(out, row.trace);
    ResetProcessState();
  }
}

TEST_F(ProgramTest, HashingLibraryIsBoundWhileRunning) {
  std::string digest;
  std::thread stopper([this, &digest] {
    if (ui_.WaitForText(kControlStatus, "Connected to Android", 10000)) {
      // The function is called before exit is pressed, since shutdown may unbind it. If it is not
      // bound, digest stays empty and the comparison fails.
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
