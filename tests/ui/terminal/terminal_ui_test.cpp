#include "ui/terminal/terminal_ui.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapter/memory_adapter.h"
#include "android/adb/android_device.h"
#include "app/crash.h"
#include "app/link_supervisor.h"
#include "app/main_window.h"
#include "app/program.h"
#include "app/usage_store.h"
#include "base/event.h"
#include "base/platform.h"
#include "base/trace.h"
#include "process/state.h"
#include "process/ui.h"
#include "tests/app/support/usage_db.h"
#include "ui/terminal/terminal_view.h"

#if defined(__SANITIZE_THREAD__)
#define KAVLEN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVLEN_UNDER_TSAN 1
#endif
#endif
#ifndef KAVLEN_UNDER_TSAN
#define KAVLEN_UNDER_TSAN 0
#endif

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
    // A run whose link comes up would open the start page seconds later from a thread of its
    // own, into whichever test runs then: no test here asks for it.
    StartPageLaunched = true;
    SetDocumentOpener([this](const std::string& page) {
      std::lock_guard<std::mutex> hold(opened_lock_);
      opened_.push_back(page);
    });
  }
  void TearDown() override {
    SetDocumentOpener(nullptr);
    ResetProcessState();
    StartPageLaunched = false;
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

// A program on its way out waits for no one: every prompt, beside the window or on its own
// terminal, ends with its unanswered result once StopEvent is signalled.
TEST_F(TerminalUiTest, EveryPromptEndsWhenTheProgramStops) {
  ChoiceDialog help;
  help.caption = "Android device not found.";
  help.text = "Make sure your Android is connected to your PC with a USB cable.";
  help.buttons = {"Get Help", "Try Again", "Exit Kavlen"};
  help.default_answer = 1;
  struct Prompt {
    const char* name;
    std::string drawn;
    std::function<int(TerminalUi&)> ask;
    int unanswered;
  };
  const Prompt prompts[] = {
      {"chooser", kDevices, [](TerminalUi& ui) { return ui.RunConnectionTypeChooser(); },
       kConnectionNone},
      {"help dialog", "[3] Exit Kavlen",
       [&help](TerminalUi& ui) { return ui.RunChoiceDialog(help); }, 1},
      {"message box", "[any key] OK",
       [](TerminalUi& ui) {
         ui.MessageBox("Failed to terminate the adb process", "Error", BoxIcon::kExclamation, true);
         return 0;
       },
       0},
  };
  for (bool beside_window : {true, false}) {
    for (const Prompt& prompt : prompts) {
      SCOPED_TRACE(std::string(prompt.name) + (beside_window ? " beside the window" : " alone"));
      ResetProcessState();
      Pty pty;
      auto ui = OnPty(pty);
      if (beside_window) Open(*ui);
      std::future<int> answer = std::async(std::launch::async, [&] { return prompt.ask(*ui); });
      EXPECT_TRUE(pty.WaitFor(prompt.drawn));
      StopEvent().Set();
      if (answer.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
        ADD_FAILURE() << "the prompt outlived the program";
        pty.HangUp();
      }
      EXPECT_EQ(answer.get(), prompt.unanswered);
      if (beside_window) {
        EXPECT_EQ(MainWindowHandle.load(), ui.get()) << "the window stays";
      }
      // Asked once the program is stopping, it is answered at once.
      EXPECT_EQ(prompt.ask(*ui), prompt.unanswered);
      ui->EndMainDialog(-1);
      EXPECT_FALSE(pty.InRawMode());
    }
  }
}

// Once the window has been ended, a thread still running (a link supervisor the teardown does
// not wait for) gets its questions answered at once: the terminal stays given back.
TEST_F(TerminalUiTest, AfterTheWindowEndedNoPromptTakesTheTerminal) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  ui->EndMainDialog(-1);
  ASSERT_FALSE(pty.InRawMode());
  ASSERT_TRUE(pty.WaitFor("\x1b[?25h")) << "the window's last output: the cursor shown again";
  std::size_t mark = pty.Mark();
  ChoiceDialog help;
  help.caption = "Android device not found.";
  help.buttons = {"Get Help", "Try Again", "Exit Kavlen"};
  help.default_answer = -1;
  std::future<int> answer = std::async(std::launch::async, [&] {
    ui->MessageBox("A Usb communication error occured", "Error", BoxIcon::kError, false);
    return ui->RunChoiceDialog(help);
  });
  if (answer.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
    ADD_FAILURE() << "a prompt took the terminal after the window ended";
    EXPECT_FALSE(pty.InRawMode());
    pty.HangUp();
  }
  EXPECT_EQ(answer.get(), -1);
  EXPECT_FALSE(pty.InRawMode());
  EXPECT_EQ(pty.OutputSince(mark), "");
  EXPECT_NE(messages_.Text().find("A Usb communication error occured"), std::string::npos)
      << "the box is still written";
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
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 1; }))
      << ::testing::PrintToString(Opened());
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
  EXPECT_TRUE(Opened().empty()) << ::testing::PrintToString(Opened());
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

TEST_F(TerminalUiTest, DevicePickerListsTheDevicesAndTakesANumberOkOrCancel) {
  struct Case {
    const char* name;
    std::string keys;  // empty: the terminal hangs up
    int expected;
  };
  const Case cases[] = {
      {"the second device", "2\r", 1},
      {"two digits, one taken back", "13\x7f\r", 0},
      {"a number beyond the list selects nothing", "9\r", kPickerNothingSelected},
      {"OK with nothing typed", "\r", kPickerNothingSelected},
      {"Escape cancels", "2\x1b", kPickerCancelled},
      {"hang-up closes the dialog", "", kPickerCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto ui = OnPty(pty);
    Open(*ui);
    const std::vector<std::string> names = {"Phone", "Phone", "Unknown Device"};
    std::future<int> answer =
        std::async(std::launch::async, [&] { return ui->RunDevicePicker(names); });
    ASSERT_TRUE(pty.WaitFor("3. Unknown Device"));
    EXPECT_TRUE(Shows(ui->ScreenLines(), "Bluetooth Devices"));
    if (c.keys.empty())
      pty.HangUp();
    else
      pty.Type(c.keys);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.expected);
    ui->EndMainDialog(-1);
  }
}

TEST_F(TerminalUiTest, WithoutTerminalThePickerAnswersItsPresetAndIsWritten) {
  TerminalUiOptions options;
  options.device_pick = 1;
  auto ui = WithoutTerminal(options);
  EXPECT_EQ(ui->RunDevicePicker({"Phone", "Laptop"}), 1);
  EXPECT_EQ(ui->RunDevicePicker({"Phone"}), kPickerNothingSelected);  // no second entry
  EXPECT_NE(messages_.Text().find("2. Laptop"), std::string::npos);
  EXPECT_NE(messages_.Text().find("answered: OK with 2. Laptop"), std::string::npos);
  EXPECT_FALSE(StopEvent().IsSet());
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

// Without a terminal there is no one to wait for: the box is written and the program goes on.
TEST_F(TerminalUiTest, WithoutTerminalMessageBoxesAreWrittenAndNeverWait) {
  auto ui = WithoutTerminal();
  Open(*ui);
  // Nothing is typed anywhere: a box that waited for an answer would hang here.
  ui->MessageBox("Could not connect to network adapter", "Error", BoxIcon::kError, true);
  ui->EndMainDialog(-1);
  EXPECT_EQ(LinesOf(messages_.Text()).front(),
            "[Kavlen message] Error: Could not connect to network adapter");
}

// On a terminal a box waits for a key, beside the window or before there is one, so that the
// thread that showed it (a link retrying by itself) goes on only once the user has read it.
TEST_F(TerminalUiTest, OnATerminalMessageBoxesWaitForAKey) {
  const std::string text =
      "Failed to terminate the adb process running in background, try closing all other "
      "Android related programs, then click Ok.";
  for (bool beside_window : {true, false}) {
    SCOPED_TRACE(beside_window ? "beside the window" : "before the window");
    ResetProcessState();
    Pty pty;
    auto ui = OnPty(pty);
    if (beside_window) Open(*ui);
    std::atomic<bool> dismissed{false};
    std::future<void> shown = std::async(std::launch::async, [&] {
      ui->MessageBox(text, "Error", BoxIcon::kExclamation, beside_window);
      dismissed = true;
    });
    EXPECT_TRUE(pty.WaitFor("[any key] OK"));
    EXPECT_TRUE(pty.WaitFor("then click Ok.")) << "the whole text is shown, wrapped";
    EXPECT_FALSE(dismissed.load()) << "the box went on before a key";
    pty.Type(" ");
    if (shown.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "a key did not dismiss the box";
      pty.HangUp();
    }
    shown.get();
    if (beside_window) {
      EXPECT_TRUE(Eventually([&] { return !Shows(ui->ScreenLines(), "[any key] OK"); }));
      EXPECT_TRUE(Shows(ui->ScreenLines(), "Status:")) << "the key went to the box only";
      EXPECT_FALSE(StopEvent().IsSet());
    }
    ui->EndMainDialog(-1);
    EXPECT_FALSE(pty.InRawMode());
  }
  EXPECT_NE(messages_.Text().find("[Kavlen message] Error: Failed to terminate"), std::string::npos)
      << "the box is also written, for the scrollback";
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

// Status lines and traces share the screen (standard error and standard output are often the
// same terminal): each is written whole, so a trace never runs into a status or counters line,
// however the threads interleave.
TEST_F(TerminalUiTest, WithoutTerminalStatusLinesAndTracesNeverRunIntoEachOther) {
  // The messages go to standard output, as traces do, each piece in a write of its own.
  struct FdBuffer : std::streambuf {
    int_type overflow(int_type c) override {
      if (c == traits_type::eof()) return c;
      char byte = static_cast<char>(c);
      return ::write(STDOUT_FILENO, &byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      return ::write(STDOUT_FILENO, s, static_cast<std::size_t>(n));
    }
  } buffer;
  std::ostream out(&buffer);
  TerminalUiOptions options;
  options.terminal = TerminalUse::kNever;
  options.messages = &out;
  options.handle_signals = false;
  auto ui = CreateTerminalUi(options);
  Open(*ui);
  ::testing::internal::CaptureStdout();
  std::thread traces([] {
    for (int i = 0; i < 2000; ++i) Trace("Cancel event\n");
  });
  for (int i = 0; i < 2000; ++i) {
    CountReceived(1000);  // the counters moved: the status brings their line along
    ShowStatus(i % 2 ? "Connected to BlackBerry" : "Disconnected from Bluetooth");
  }
  traces.join();
  ui->EndMainDialog(-1);
  std::vector<std::string> lines = LinesOf(::testing::internal::GetCapturedStdout());
  int cancel_lines = 0;
  for (const std::string& line : lines) {
    if (line == "Cancel event") {
      ++cancel_lines;
      continue;
    }
    bool status =
        line == "Status: Connected to BlackBerry" || line == "Status: Disconnected from Bluetooth";
    bool counters = line.rfind("Packets Sent: 0, Packets Received: ", 0) == 0 &&
                    line.find("Cancel") == std::string::npos;
    ASSERT_TRUE(status || counters) << "a line run into another: " << line;
  }
  EXPECT_EQ(cancel_lines, 2000);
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

// --- Ways out -----------------------------------------------------------------------------

// Waits for a child within the bound; a child that does not end is ended.
int WaitForChild(pid_t child) {
  int status = 0;
  if (!Eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    ADD_FAILURE() << "the child did not end";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return status;
}

// The terminal as the front-end found it: its mode put back and, after the last time the
// cursor was hidden, the whole screen as scroll region and the cursor shown again.
bool GivenBack(const Pty& pty) {
  if (pty.InRawMode()) return false;
  std::string output = pty.OutputSince(0);
  std::size_t hidden = output.rfind("\x1b[?25l");
  return hidden != std::string::npos && output.find("\x1b[r", hidden) != std::string::npos &&
         output.find("\x1b[?25h", hidden) != std::string::npos;
}

// A fault while a prompt holds the terminal (raw, cursor hidden, a scroll region set): the
// crash handler gives the terminal back before the process ends. The child asks the chooser
// on the terminal with no thread of its own and takes the fault there; the test reads its
// terminal.
TEST_F(TerminalUiTest, ACrashGivesTheTerminalBack) {
  TempFolder folder;  // the crash report's folder
  Pty pty;
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.path().c_str()) != 0) _exit(3);
    ResetProcessState();
    std::ostringstream messages;
    TerminalUiOptions options;
    options.terminal = TerminalUse::kAlways;
    options.terminal_fd = pty.terminal();
    options.messages = &messages;
    options.handle_signals = false;
    std::unique_ptr<TerminalUi> ui = CreateTerminalUi(options);
    InstallCrashHandler(0, RestoreTerminal);
    ui->RunConnectionTypeChooser();  // the fault comes while it waits
    _exit(4);
  }
  if (pty.WaitFor(kDevices) && pty.InRawMode()) {
    kill(child, SIGSEGV);
  } else {
    ADD_FAILURE() << "the chooser never held the terminal";
    kill(child, SIGKILL);
  }
  int status = WaitForChild(child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(pty.InRawMode());
  EXPECT_TRUE(Eventually([&] { return GivenBack(pty); }))
      << "scroll region or hidden cursor left behind";
}

// A failed start-up ends the process at once, with no exit hook run and nothing destroyed,
// while the link supervisor may still be asking for the phone: the terminal is given back all
// the same. The child runs the whole main thread on the terminal and leaves the way the entry
// point does; the session ends (SIGTERM) while the help dialog for a device not found is open,
// so start-up tears down.
TEST_F(TerminalUiTest, ATeardownEndsTheProcessWithTheTerminalGivenBack) {
#if KAVLEN_UNDER_TSAN
  GTEST_SKIP() << "the child starts threads after a fork, which ThreadSanitizer does not follow";
#endif
  TempFolder lock_folder;
  Pty pty;
  std::fflush(nullptr);  // the child's way out writes out what it inherited
  pid_t child = fork();
  if (child == 0) {
    ResetProcessState();
    static LockedStream messages;
    TerminalUiOptions options;
    options.terminal = TerminalUse::kAlways;
    options.terminal_fd = pty.terminal();
    options.messages = &messages;
    options.preset_connection_type = kAndroidUsb;
    std::unique_ptr<TerminalUi> ui = CreateTerminalUi(options);
    SetUserInterface(ui.get());
    ProgramEnvironment env;
    env.usage_store_opened = [] { return true; };
    env.lock_folder = lock_folder.path();
    env.library_folder = KAVLEN_BIN_DIR;
    env.open_adapter = [](int*) -> std::unique_ptr<Adapter> {
      return std::make_unique<MemoryAdapter>();
    };
    AndroidLinkSteps steps;
    steps.connect_device = [] {
      AndroidHelpDialog(kDeviceNotFoundDialog);
      return false;
    };
    steps.close_device = [] { return true; };
    steps.device_open = [] { return false; };
    steps.adb_connected = [] { return false; };
    steps.pause = [](std::uint32_t) { StopEvent().Wait(10); };
    env.create_link = [steps](int) { return std::make_unique<AndroidLink>(steps); };
    int code = FinishProgram(std::move(ui), RunProgram(env));
    _exit(code == -1 ? 5 : 6);  // start-up's failure comes back, the link ended and waited for
  }
  if (pty.WaitFor("[3] Exit Kavlen")) {
    kill(child, SIGTERM);
  } else {
    ADD_FAILURE() << "the help dialog was not shown";
    kill(child, SIGKILL);
  }
  int status = WaitForChild(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 5) << "start-up's failure code, -1";
  EXPECT_TRUE(Eventually([&] { return GivenBack(pty); }))
      << "terminal mode, scroll region or hidden cursor left behind";
}

// The whole main thread with the terminal front-end. The session ends (SIGTERM) while the link
// supervisor shows the help dialog for a device not found: while start-up waits for the link
// (teardown), and during the run, after the phone was unplugged (shutdown waits for the
// supervisor). The program ends either way, and the terminal is given back.
TEST_F(TerminalUiTest, SessionEndWithAHelpDialogOpenEndsTheProgram) {
  struct Case {
    const char* name;
    bool link_up_first;
    int code;
  };
  const Case cases[] = {{"while waiting for the link", false, -1}, {"during the run", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    TempFolder lock_folder;
    Pty pty;
    TerminalUiOptions options;
    options.terminal = TerminalUse::kAlways;
    options.terminal_fd = pty.terminal();
    options.messages = &messages_;
    options.handle_signals = true;
    options.preset_connection_type = kAndroidUsb;
    std::unique_ptr<TerminalUi> ui = CreateTerminalUi(options);
    SetUserInterface(ui.get());

    ProgramEnvironment env;
    env.usage_store_opened = [] { return true; };
    env.record_usage = [](double, double, std::uint32_t, std::uint32_t) { return true; };
    env.lock_folder = lock_folder.path();
    env.library_folder = KAVLEN_BIN_DIR;
    env.open_adapter = [](int*) -> std::unique_ptr<Adapter> {
      return std::make_unique<MemoryAdapter>();
    };

    // The phone: found once when the link comes up first, unplugged when the run is under way,
    // then not found again.
    std::atomic<bool> plugged{c.link_up_first};
    std::atomic<bool> device_open{false};
    AndroidLinkSteps steps;
    steps.connect_device = [&] {
      if (plugged) {
        device_open = true;
        return true;
      }
      AndroidHelpDialog(kDeviceNotFoundDialog);
      return false;
    };
    steps.close_device = [] { return true; };
    steps.device_open = [&] { return device_open.load(); };
    steps.adb_connected = [&] { return device_open.load(); };
    steps.handshake = [] { return true; };
    steps.open_relay = [] { return true; };
    steps.receive_loop = [&] {
      Eventually([&] { return Shows(ui->ScreenLines(), "Connected to Android"); });
      plugged = false;
      device_open = false;
    };
    steps.pause = [](std::uint32_t) { StopEvent().Wait(10); };
    steps.relay_outbound = [](std::uint8_t*, std::uint32_t n) -> std::optional<std::uint32_t> {
      return n;
    };
    std::atomic<bool> supervisor_ended{false};
    steps.join_workers = [&] { supervisor_ended = true; };  // once the loop's thread has ended
    env.create_link = [&steps](int) { return std::make_unique<AndroidLink>(steps); };

    std::future<int> run = std::async(std::launch::async, [&env] { return RunProgram(env); });
    if (!pty.WaitFor("[3] Exit Kavlen")) ADD_FAILURE() << "the help dialog was not shown";
    ASSERT_EQ(raise(SIGTERM), 0);
    if (run.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the program did not end";
      std::fflush(nullptr);
      std::_Exit(1);  // the run cannot be ended from here
    }
    EXPECT_EQ(run.get(), c.code);
    // Either way out waits for the link's thread.
    EXPECT_TRUE(supervisor_ended.load());
    EXPECT_EQ(MainWindowHandle.load(), nullptr);
    EXPECT_TRUE(Eventually([&] { return GivenBack(pty); }));
    SetUserInterface(nullptr);
  }
}

}  // namespace
}  // namespace kavlen

namespace kavlen {
namespace {

TEST_F(TerminalUiTest, PasswordDialogOnTheTerminalNeverShowsWhatIsTyped) {
  struct Case {
    const char* name;
    std::string keys;  // empty: the terminal hangs up
    bool answered;
    std::string text;
  };
  const Case cases[] = {
      {"typed and OK", "hunter2\r", true, "hunter2"},
      {"backspace takes the last character", "hunter22\x7f\r", true, "hunter2"},
      {"an empty password is an answer", "\r", true, ""},
      {"Escape cancels", "hunter2\x1b", false, ""},
      {"hang-up cancels", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto ui = OnPty(pty);
    Open(*ui);
    char text[kPasswordCapacity];
    std::memset(text, 'x', sizeof text);
    std::future<bool> answer =
        std::async(std::launch::async, [&] { return ui->RunPasswordDialog(7, text, sizeof text); });
    ASSERT_TRUE(pty.WaitFor(kPasswordDialogCaption));
    EXPECT_EQ(ValueOf(ui->ScreenLines(), kPasswordAttemptsLabel), "7");
    EXPECT_TRUE(pty.InRawMode()) << "echo is off while the password is typed";
    if (c.keys.empty())
      pty.HangUp();
    else
      pty.Type(c.keys);
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.answered);
    EXPECT_EQ(std::string(text), c.text);
    ui->EndMainDialog(-1);
    if (!c.keys.empty()) {
      EXPECT_EQ(pty.OutputSince(0).find("hunter"), std::string::npos)
          << "typed text reached the screen";
    }
  }
}

TEST_F(TerminalUiTest, APasswordLongerThanTheEditIsCut) {
  Pty pty;
  auto ui = OnPty(pty);
  Open(*ui);
  char text[kPasswordCapacity];
  std::future<bool> answer =
      std::async(std::launch::async, [&] { return ui->RunPasswordDialog(0, text, sizeof text); });
  ASSERT_TRUE(pty.WaitFor(kPasswordDialogCaption));
  EXPECT_EQ(ValueOf(ui->ScreenLines(), kPasswordAttemptsLabel), "0");
  pty.Type(std::string(1500, 'p') + "\r");
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(std::string(text), std::string(kPasswordCapacity - 1, 'p'));
  ui->EndMainDialog(-1);
}

TEST_F(TerminalUiTest, WithoutTerminalThePasswordComesFromItsInputOrTheDialogIsCancelled) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const std::string input = "first secret\r\nsecond\n";
  ASSERT_EQ(write(pipe_fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipe_fds[1]);
  TerminalUiOptions options;
  options.password_input = pipe_fds[0];
  auto ui = WithoutTerminal(options);
  char text[kPasswordCapacity];
  EXPECT_TRUE(ui->RunPasswordDialog(3, text, sizeof text));
  EXPECT_EQ(std::string(text), "first secret");
  EXPECT_TRUE(ui->RunPasswordDialog(2, text, sizeof text));
  EXPECT_EQ(std::string(text), "second");
  EXPECT_FALSE(ui->RunPasswordDialog(1, text, sizeof text)) << "the input ended";
  close(pipe_fds[0]);
  auto no_input = WithoutTerminal();
  EXPECT_FALSE(no_input->RunPasswordDialog(1, text, sizeof text));
  std::string shown = messages_.Text();
  EXPECT_NE(shown.find("Attempts Remaining: 3"), std::string::npos);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("second"), std::string::npos);
}

}  // namespace
}  // namespace kavlen
