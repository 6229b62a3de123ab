#include "ui/terminal/terminal_ui.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/usage_store.h"
#include "base/event.h"
#include "base/platform.h"
#include "process/state.h"
#include "process/ui.h"
#include "tests/app/support/usage_db.h"
#include "ui/terminal/terminal_view.h"

namespace kavlen {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBoundMs = 10000;

// Waits, within a bound, for a state that another thread brings about.
template <typename Predicate>
bool Eventually(Predicate done) {
  const std::uint64_t deadline = MonotonicMs() + kBoundMs;
  while (!done()) {
    if (MonotonicMs() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A pseudo-terminal standing for the user's terminal: the front-end gets the slave side,
// the test types on the master side and reads everything drawn.
class Pty {
 public:
  Pty() {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~Pty() {
    HangUp();
    if (slave_ >= 0) close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int terminal() const { return slave_; }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The terminal goes away: whoever reads the slave side sees the end of input.
  void HangUp() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  std::size_t Mark() const {
    std::lock_guard<std::mutex> hold(lock_);
    return output_.size();
  }
  std::string OutputSince(std::size_t mark) const {
    std::lock_guard<std::mutex> hold(lock_);
    return mark < output_.size() ? output_.substr(mark) : std::string();
  }

  // True once the output after `mark` holds `text`.
  bool WaitFor(const std::string& text, std::size_t mark = 0) {
    std::unique_lock<std::mutex> hold(lock_);
    return grew_.wait_for(hold, std::chrono::milliseconds(kBoundMs), [&] {
      return mark < output_.size() && output_.find(text, mark) != std::string::npos;
    });
  }

  bool InRawMode() const {
    termios mode{};
    if (tcgetattr(slave_, &mode) != 0) return false;
    return (mode.c_lflag & (ICANON | ECHO)) == 0;
  }

 private:
  void Read() {
    char bytes[4096];
    while (!stop_) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 20) <= 0) continue;
      ssize_t n = read(master_, bytes, sizeof bytes);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      output_.append(bytes, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable grew_;
  std::string output_;
};

// The value shown after `label` on the screen, or "<missing>".
std::string ValueOf(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& line : lines) {
    std::size_t at = line.find(label);
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    std::size_t value = line.find_first_not_of(' ', at + label.size());
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return "<missing>";
}

bool Shows(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stream that several threads may write to while the test reads it.
class LockedStream : public std::ostream {
 public:
  LockedStream() : std::ostream(&buffer_) {}
  std::string Text() {
    std::lock_guard<std::mutex> hold(buffer_.lock);
    return buffer_.text;
  }

 private:
  struct Buffer : std::streambuf {
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return c;
      std::lock_guard<std::mutex> hold(lock);
      text += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> hold(lock);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
    std::mutex lock;
    std::string text;
  };
  Buffer buffer_;
};

class TerminalUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    SetDocumentOpener([this](const std::string& page) {
      std::lock_guard<std::mutex> hold(opened_lock_);
      opened_.push_back(page);
    });
  }
  void TearDown() override {
    SetDocumentOpener(nullptr);
    ResetProcessState();
  }

  std::unique_ptr<TerminalUi> OnPty(Pty& pty, TerminalUiOptions options = {}) {
    options.terminal = TerminalUse::kAlways;
    options.terminal_fd = pty.terminal();
    options.messages = &messages_;
    options.handle_signals = false;
    auto ui = CreateTerminalUi(std::move(options));
    EXPECT_TRUE(ui->HasTerminal());
    return ui;
  }

  std::unique_ptr<TerminalUi> WithoutTerminal(TerminalUiOptions options = {}) {
    options.terminal = TerminalUse::kNever;
    options.messages = &messages_;
    options.handle_signals = false;
    auto ui = CreateTerminalUi(std::move(options));
    EXPECT_FALSE(ui->HasTerminal());
    return ui;
  }

  // Starts the window and waits until it stands as the main window.
  static void Open(TerminalUi& ui) {
    ASSERT_TRUE(ui.StartUiThread());
    ASSERT_TRUE(Eventually([&ui] { return MainWindowHandle.load() == &ui; }));
  }

  void CheckChooserCases(bool beside_window);

  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> hold(opened_lock_);
    return opened_;
  }

  LockedStream messages_;
  std::mutex opened_lock_;
  std::vector<std::string> opened_;
};

// --- The connection-type chooser ----------------------------------------------------------

struct ChooserStep {
  std::string wait_for;          // drawn before the keys are typed
  std::string keys;              // "" with hang_up: the terminal goes away instead
  std::string not_offered = {};  // must not appear in what the keys make the prompt draw
  bool hang_up = false;
};

struct ChooserCase {
  const char* name;
  std::vector<ChooserStep> steps;
  int expected;
};

const std::string kDevices = "Select a device to connect to.";
const std::string kMethods = "Select a connection method.";

std::vector<ChooserCase> ChooserCases() {
  return {
      {"BlackBerry then USB", {{kDevices, "1"}, {kMethods, "1"}}, kBlackBerryUsb},
      {"BlackBerry then Bluetooth", {{kDevices, "1"}, {"Bluetooth", "2"}}, kBlackBerryBluetooth},
      // Android offers USB only: its list has no Bluetooth, and a second method key is ignored.
      {"Android then USB",
       {{kDevices, "2", "Bluetooth"}, {"[1] USB", "2"}, {kMethods, "1"}},
       kAndroidUsb},
      {"Quit among the devices", {{kDevices, "q"}}, kConnectionNone},
      {"Quit among the methods", {{kDevices, "1"}, {kMethods, "q"}}, kConnectionNone},
      {"Escape takes the device back",
       {{kDevices, "1"}, {kMethods, "\x1b"}, {"[2] Android", "2"}, {kMethods, "1"}},
       kAndroidUsb},
      {"Ctrl-D ends the input", {{kDevices, "\x04"}}, kConnectionNone},
      {"the terminal hangs up", {{kDevices, "", "", true}}, kConnectionNone},
  };
}

// Runs every chooser case on a fresh terminal, with or without the window beside it.
void TerminalUiTest::CheckChooserCases(bool beside_window) {
  for (const ChooserCase& c : ChooserCases()) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    Pty pty;
    std::unique_ptr<TerminalUi> ui = OnPty(pty);
    if (beside_window) Open(*ui);
    std::future<int> answer =
        std::async(std::launch::async, [&ui] { return ui->RunConnectionTypeChooser(); });
    std::size_t mark = 0;
    for (const ChooserStep& step : c.steps) {
      if (!pty.WaitFor(step.wait_for, mark)) {
        ADD_FAILURE() << "never drawn: " << step.wait_for;
        break;
      }
      mark = pty.Mark();
      if (step.hang_up) {
        pty.HangUp();
        break;
      }
      pty.Type(step.keys);
      if (!step.not_offered.empty()) {
        // The prompt's last line closes each drawing of it.
        ASSERT_TRUE(pty.WaitFor("another device", mark));
        EXPECT_EQ(pty.OutputSince(mark).find(step.not_offered), std::string::npos);
      }
    }
    if (answer.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the chooser did not answer";
      pty.HangUp();
    }
    int result = answer.get();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(StopEvent().IsSet(), c.expected == kConnectionNone);
    ui->EndMainDialog(-1);
    if (!c.steps.back().hang_up) {
      EXPECT_FALSE(pty.InRawMode()) << "terminal left raw";
    }
  }
}

TEST_F(TerminalUiTest, ChooserAnswersOnItsOwnTerminal) {
  CheckChooserCases(false);
}

TEST_F(TerminalUiTest, ChooserAnswersBesideTheWindow) {
  CheckChooserCases(true);
}

TEST_F(TerminalUiTest, PresetConnectionTypeIsAnsweredWithoutAPrompt) {
  for (int preset : {kBlackBerryUsb, kBlackBerryBluetooth, kAndroidUsb}) {
    SCOPED_TRACE(preset);
    ResetProcessState();
    {
      Pty pty;
      TerminalUiOptions options;
      options.preset_connection_type = preset;
      auto ui = OnPty(pty, options);
      EXPECT_EQ(ui->RunConnectionTypeChooser(), preset);
      EXPECT_EQ(pty.Mark(), 0u) << "nothing is drawn for a preset";
    }
    {
      TerminalUiOptions options;
      options.preset_connection_type = preset;
      EXPECT_EQ(WithoutTerminal(options)->RunConnectionTypeChooser(), preset);
    }
    EXPECT_FALSE(StopEvent().IsSet());
  }
}

TEST_F(TerminalUiTest, ChooserWithoutTerminalOrPresetQuits) {
  auto ui = WithoutTerminal();
  EXPECT_EQ(ui->RunConnectionTypeChooser(), kConnectionNone);
  EXPECT_TRUE(StopEvent().IsSet());
  EXPECT_NE(messages_.Text().find("Select a device to connect to."), std::string::npos);
}

TEST_F(TerminalUiTest, ChooserBesideTheWindowEndsWhenTheProgramStops) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  std::future<int> answer =
      std::async(std::launch::async, [&] { return ui->RunConnectionTypeChooser(); });
  ASSERT_TRUE(pty.WaitFor(kDevices));
  StopEvent().Set();
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_EQ(answer.get(), kConnectionNone);
  EXPECT_EQ(MainWindowHandle.load(), ui.get()) << "the window stays";
}

// --- The window and its keys --------------------------------------------------------------

TEST_F(TerminalUiTest, WindowShowsTheTextsTheProgramSets) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  std::vector<std::string> first = ui->ScreenLines();
  EXPECT_EQ(ValueOf(first, "Smart Phone:"), "BlackBerry");
  EXPECT_EQ(ValueOf(first, "Packets Sent:"), "0");
  EXPECT_EQ(ValueOf(first, "Status:"), "Disconnected");
  EXPECT_TRUE(Shows(first, kMainWindowCaption));
  EXPECT_TRUE(Shows(first, kVersionText));

  SetControlText(kControlPhoneType, "Android");
  SetControlText(kControlConnectionText, "USB");
  CountSent(1504);
  CountReceived(100);
  ShowStatus("Connected to Android");
  ASSERT_TRUE(
      Eventually([&] { return ValueOf(ui->ScreenLines(), "Status:") == "Connected to Android"; }));
  std::vector<std::string> lines = ui->ScreenLines();
  EXPECT_EQ(ValueOf(lines, "Smart Phone:"), "Android");
  EXPECT_EQ(ValueOf(lines, "Connection Type:"), "USB");
  EXPECT_EQ(ValueOf(lines, "Packets Sent:"), "1");
  EXPECT_EQ(ValueOf(lines, "Data Sent (MB):"), "0.001");
  EXPECT_EQ(ValueOf(lines, "Packets Received:"), "1");
  EXPECT_EQ(ValueOf(lines, "Data Received (MB):"), "0.000");
  // Drawn on the terminal, not only composed.
  EXPECT_TRUE(pty.WaitFor("Connected to Android"));
  EXPECT_TRUE(pty.InRawMode());
  ui->EndMainDialog(-1);
  EXPECT_EQ(MainWindowHandle.load(), nullptr);
  EXPECT_FALSE(pty.InRawMode());
}

TEST_F(TerminalUiTest, KeysOpenTheVendorPages) {
  struct Case {
    const char* key;
    const char* page;
  };
  const Case cases[] = {{"t", "/tellfriends"}, {"b", "/support"}};
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    pty.Type(c.key);
    ++count;
    ASSERT_TRUE(Eventually([&] { return Opened().size() == count; }));
    EXPECT_EQ(Opened().back(), VendorWebAddress() + c.page);
  }
}

TEST_F(TerminalUiTest, ExitQuitsOnceAndIgnoresASecondPress) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  pty.Type("x");
  ASSERT_TRUE(Eventually([&] { return ValueOf(ui->ScreenLines(), "Status:") == "Quitting"; }));
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_TRUE(StopEvent().IsSet());
  EXPECT_TRUE(Shows(ui->ScreenLines(), "[-] Exit")) << "Exit is shown disabled";
  EXPECT_EQ(MainWindowHandle.load(), ui.get()) << "Exit leaves the window to shutdown";

  // Were the second x acted on, it would clear KeepRunning again; the t after it shows when
  // both keys have been handled.
  KeepRunning = true;
  ShowStatus("Waiting for BlackBerry");
  pty.Type("xt");
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 1; }));
  EXPECT_TRUE(KeepRunning.load());
  ASSERT_TRUE(Eventually(
      [&] { return ValueOf(ui->ScreenLines(), "Status:") == "Waiting for BlackBerry"; }));
}

TEST_F(TerminalUiTest, CloseKeysEndTheWindowAndPutTheTerminalBack) {
  for (const char* key : {"q", "\x03"}) {
    SCOPED_TRACE(key[0] == 'q' ? "q" : "Ctrl-C");
    ResetProcessState();
    Pty pty;
    auto ui = OnPty(pty);
    Open(*ui);
    EXPECT_TRUE(pty.InRawMode());
    pty.Type(key);
    ASSERT_TRUE(Eventually([] { return MainWindowHandle.load() == nullptr; }));
    EXPECT_TRUE(StopEvent().IsSet());
    ui->EndMainDialog(-1);  // shutdown still ends the dialog; nothing is left to end
    EXPECT_FALSE(pty.InRawMode());
  }
}

TEST_F(TerminalUiTest, MinimiseHidesTheWindowUntilAKey) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  pty.Type("m");
  ASSERT_TRUE(Eventually([&] { return ui->ScreenLines() == std::vector{TrayNotice()}; }));
  // The key that brings the window back does nothing else.
  pty.Type("t");
  ASSERT_TRUE(Eventually([&] { return Shows(ui->ScreenLines(), "Status:"); }));
  EXPECT_TRUE(Opened().empty());
}

TEST_F(TerminalUiTest, SessionEndSignalsStopTheProgramAndKeepTheWindow) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ResetProcessState();
    Pty pty;
    TerminalUiOptions options;
    options.terminal = TerminalUse::kAlways;
    options.terminal_fd = pty.terminal();
    options.messages = &messages_;
    options.handle_signals = true;
    auto ui = CreateTerminalUi(options);
    Open(*ui);
    ASSERT_EQ(raise(signal_number), 0);
    EXPECT_TRUE(StopEvent().Wait(kBoundMs));
    EXPECT_FALSE(KeepRunning.load());
    EXPECT_EQ(MainWindowHandle.load(), ui.get());
    ui->EndMainDialog(-1);
    EXPECT_FALSE(pty.InRawMode());
  }
}

// --- The History view ---------------------------------------------------------------------

class TerminalHistoryTest : public TerminalUiTest {
 protected:
  void SetUp() override {
    TerminalUiTest::SetUp();
    ASSERT_TRUE(store_.opened());
    RawDatabase rows(store_.path());
    // One run inside the default range (2024-02-29 .. 2024-03-31), one long before it.
    rows.Exec(
        "INSERT INTO usage (u_mb_in, u_mb_out, u_packets_in, u_packets_out, u_date) VALUES "
        "(1.5, 0.25, 10, 20, '2024-03-01 12:00:00'), "
        "(2.0, 3.0, 7, 9, '2023-06-15 08:00:00');");
  }

  std::unique_ptr<TerminalUi> Window(Pty& pty) {
    TerminalUiOptions options;
    options.usage_store = &store_;
    options.today = [] { return CalendarDate{2024, 3, 31}; };
    auto ui = OnPty(pty, options);
    Open(*ui);
    pty.Type("h");
    EXPECT_TRUE(Eventually([&] { return Shows(ui->ScreenLines(), "Kavlen - History"); }));
    return ui;
  }

  // Types a date into the start (s) or end (e) field, over what it showed.
  static void TypeDate(Pty& pty, char field, const std::string& date) {
    pty.Type(std::string(1, field) + std::string(10, '\x7f') + date + "\r");
  }

  TempFolder temp_;
  UsageStore store_{temp_.path()};
};

TEST_F(TerminalHistoryTest, OpensOnTheDialogsRangeWithItsTotals) {
  Pty pty;
  auto ui = Window(pty);
  std::vector<std::string> lines = ui->ScreenLines();
  EXPECT_TRUE(Shows(lines, "Start and End Dates"));
  EXPECT_TRUE(Shows(lines, "Total Kavlen Data Usage"));
  EXPECT_EQ(ValueOf(lines, "Start Date:"), "2024-02-29");
  EXPECT_EQ(ValueOf(lines, "End Date:"), "2024-03-31");
  EXPECT_EQ(ValueOf(lines, "Packets Sent:"), "20");
  EXPECT_EQ(ValueOf(lines, "Packets Received:"), "10");
  EXPECT_EQ(ValueOf(lines, "Data Sent (MB):"), "0.250");
  EXPECT_EQ(ValueOf(lines, "Data Received (MB):"), "1.500");
  EXPECT_TRUE(pty.WaitFor("Kavlen - History"));
  // OK goes back to the main window.
  pty.Type("o");
  ASSERT_TRUE(Eventually([&] { return ValueOf(ui->ScreenLines(), "Status:") == "Disconnected"; }));
}

TEST_F(TerminalHistoryTest, TypedDatesChangeTheRangeAndItsTotals) {
  struct Case {
    const char* name;
    char field;
    std::string date;
    std::string start, end;
    std::string packets_sent, data_received;
    bool refused = false;
  };
  // Each case types on top of the one before it.
  const Case cases[] = {
      {"earlier start takes in the older run", 's', "2023-06-15", "2023-06-15", "2024-03-31", "29",
       "3.500"},
      {"end before both runs", 'e', "2023-06-14", "2023-06-15", "2023-06-14", "0", "0.000"},
      {"end on the older run's day", 'e', "2023-06-15", "2023-06-15", "2023-06-15", "9", "2.000"},
      {"not a calendar date", 's', "2023-02-29", "2023-06-15", "2023-06-15", "9", "2.000", true},
  };
  Pty pty;
  auto ui = Window(pty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeDate(pty, c.field, c.date);
    const char* field_label = c.field == 's' ? "Start Date:" : "End Date:";
    const std::string& expected_date = c.field == 's' ? c.start : c.end;
    ASSERT_TRUE(Eventually([&] {
      std::vector<std::string> lines = ui->ScreenLines();
      return ValueOf(lines, field_label) == expected_date &&
             Shows(lines, "Not a date") == c.refused;
    }));
    std::vector<std::string> lines = ui->ScreenLines();
    EXPECT_EQ(ValueOf(lines, "Start Date:"), c.start);
    EXPECT_EQ(ValueOf(lines, "End Date:"), c.end);
    EXPECT_EQ(ValueOf(lines, "Packets Sent:"), c.packets_sent);
    EXPECT_EQ(ValueOf(lines, "Data Received (MB):"), c.data_received);
  }
}

TEST_F(TerminalHistoryTest, EscapeCancelsTyping) {
  Pty pty;
  auto ui = Window(pty);
  pty.Type(std::string("s") + std::string(10, '\x7f') + "2001");
  ASSERT_TRUE(Eventually([&] { return ValueOf(ui->ScreenLines(), "Start Date:") == "2001_"; }));
  pty.Type("\x1b");
  ASSERT_TRUE(
      Eventually([&] { return ValueOf(ui->ScreenLines(), "Start Date:") == "2024-02-29"; }));
  EXPECT_TRUE(Shows(ui->ScreenLines(), "Kavlen - History")) << "Escape in the field keeps the view";
}

// --- Prompts for the program's dialogs ------------------------------------------------------

TEST_F(TerminalUiTest, ChoiceDialogOnTheTerminal) {
  struct Case {
    const char* name;
    std::string keys;  // empty: the terminal hangs up
    int expected;
  };
  const Case cases[] = {
      {"second button", "2", 1},
      {"a key for no button is ignored", "7\x1b", -1},
      {"Escape closes", "\x1b", -1},
      {"hang-up gives the default", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto ui = OnPty(pty);
    Open(*ui);
    ChoiceDialog dialog;
    dialog.caption = "Device Not Found";
    dialog.text = "Plug the phone in.\r\nThen try again.";
    dialog.buttons = {"Get Help", "Try Again", "Exit Kavlen"};
    dialog.default_answer = 1;
    std::future<int> answer =
        std::async(std::launch::async, [&] { return ui->RunChoiceDialog(dialog); });
    ASSERT_TRUE(pty.WaitFor("[3] Exit Kavlen"));
    EXPECT_TRUE(Shows(ui->ScreenLines(), "Then try again."));
    if (c.keys.empty())
      pty.HangUp();
    else
      pty.Type(c.keys);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.expected);
    ui->EndMainDialog(-1);
  }
}

TEST_F(TerminalUiTest, WithoutTerminalDialogsAnswerAtOnceAndAreWritten) {
  auto ui = WithoutTerminal();
  for (int default_answer : {1, -1}) {
    SCOPED_TRACE(default_answer);
    ChoiceDialog dialog;
    dialog.caption = "Device Not Found";
    dialog.text = "Plug the phone in.";
    dialog.buttons = {"Get Help", "Try Again"};
    dialog.default_answer = default_answer;
    EXPECT_EQ(ui->RunChoiceDialog(dialog), default_answer);
  }
  std::string text = messages_.Text();
  EXPECT_NE(text.find("[Kavlen message] Device Not Found: Plug the phone in."), std::string::npos);
  EXPECT_NE(text.find("answered: Try Again"), std::string::npos);
}

TEST_F(TerminalUiTest, MessageBoxesAreWrittenAndNeverWait) {
  Pty pty;
  std::unique_ptr<TerminalUi> uis[] = {WithoutTerminal(), OnPty(pty)};
  for (auto& ui : uis) {
    SCOPED_TRACE(ui->HasTerminal() ? "terminal" : "no terminal");
    // Nothing is typed anywhere: a box that waited for an answer would hang here.
    ui->MessageBox("Could not connect to network adapter", "Error", BoxIcon::kError, true);
  }
  EXPECT_EQ(
      LinesOf(messages_.Text()),
      (std::vector<std::string>{"[Kavlen message] Error: Could not connect to network adapter",
                                "[Kavlen message] Error: Could not connect to network adapter"}));
}

// --- Without a terminal -------------------------------------------------------------------

TEST_F(TerminalUiTest, WithoutTerminalStatusChangesAndCountersAreLines) {
  auto ui = WithoutTerminal();
  Open(*ui);
  ShowStatus("Connecting to Driver");
  ShowStatus("Connected to Android");
  for (int i = 0; i < 500; ++i) CountSent(1504);
  for (int i = 0; i < 300; ++i) CountReceived(1000);
  ShowStatus("Quitting");
  CountSent(1504);
  ui->EndMainDialog(-1);
  EXPECT_EQ(MainWindowHandle.load(), nullptr);
  EXPECT_EQ(LinesOf(messages_.Text()),
            (std::vector<std::string>{
                "Status: Connecting to Driver",
                "Status: Connected to Android",
                "Packets Sent: 500, Packets Received: 300, Data Sent (MB): 0.717, "
                "Data Received (MB): 0.286",
                "Status: Quitting",
                "Packets Sent: 501, Packets Received: 300, Data Sent (MB): 0.719, "
                "Data Received (MB): 0.286",
            }));
}

// --- Keys ---------------------------------------------------------------------------------

TEST(KeyDecoderTest, BytesBecomeKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"letters", {"xt"}, {'x', 't'}},
      {"Enter either way", {"\r\n"}, {kKeyEnter, kKeyEnter}},
      {"both backspaces", {"\x7f\x08"}, {kKeyBackspace, kKeyBackspace}},
      {"Ctrl-C and Ctrl-D", {"\x03\x04"}, {kKeyInterrupt, kKeyEndOfInput}},
      {"a lone escape", {"\x1b"}, {kKeyEscape}},
      {"escape then a key", {"\x1bq"}, {kKeyEscape, 'q'}},
      {"cursor keys are skipped", {"\x1b[A\x1b[B1"}, {'1'}},
      {"a sequence split across reads", {"\x1b[", "1;5", "Cq"}, {'q'}},
      {"function keys are skipped", {"\x1bOP2"}, {'2'}},
      {"other control bytes and non-ASCII are dropped", {"\x01\xc3\xa9z"}, {'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder decoder;
    std::vector<int> keys;
    for (const std::string& read : c.reads) {
      std::vector<int> more = decoder.Feed(read);
      keys.insert(keys.end(), more.begin(), more.end());
    }
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace kavlen
