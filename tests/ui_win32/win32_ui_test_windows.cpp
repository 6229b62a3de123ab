// The Windows front-end driven as a user drives it, under Wine on a virtual screen
// (tools/wine-dialogs.sh): each question runs modally on the test's thread while a second
// thread finds its window, reads it and presses its buttons. Every wait is bounded.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/chooser.h"
#include "app/main_window.h"
#include "app/usage_store.h"
#include "base/platform.h"
#include "process/state.h"
#include "process/ui.h"
#include "resources/resource_ids.h"
#include "ui/win32/win32_ui.h"

namespace kavlen {
namespace {

// Default limit for WaitUntil, ten seconds. Tests also use it as the ceiling when they check that
// a stop or an unattended question ended promptly.
constexpr DWORD kPatienceMs = 10000;

// Polls, in bounded steps, until `ready` holds; false when the time ran out.
bool WaitUntil(const std::function<bool()>& ready, DWORD timeout_ms = kPatienceMs) {
  // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: a start of
  // 0xFFFFFFF0 and a reading of 0x10 give 32 ms. The condition is tested before the clock, so one
  // that already holds succeeds even with a timeout of 0.
  DWORD start = GetTickCount();
  while (!ready()) {
    if (GetTickCount() - start > timeout_ms) return false;
    Sleep(10);
  }
  return true;
}

// Looks the window up by the system's dialog class, #32770, and its exact caption. It waits for
// visibility too, since a dialog exists for a moment before it is shown. Callers test for null
// before they touch the result.
HWND WaitForDialog(const char* caption) {
  HWND found = nullptr;
  WaitUntil([&] {
    found = FindWindowA("#32770", caption);
    return found != nullptr && IsWindowVisible(found);
  });
  return found;
}

// Within one process this sends WM_GETTEXT, so it can read a control owned by another thread, but
// only while that thread handles messages. Text is cut to 2047 characters and the terminator.
std::string TextOf(HWND window) {
  char text[2048] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string ItemText(HWND dialog, int id) {
  return TextOf(GetDlgItem(dialog, id));
}

// Posts the notification a clicked button would send, with the control's handle in LPARAM. Posting
// returns at once, so the caller is not held up by whatever the dialog does in answer, such as
// ending itself.
void Press(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// LB_SETCURSEL raises no LBN_SELCHANGE when a program sends it, so the notification is sent by
// hand afterwards. Both are sent, not posted: on return the dialog has already handled the change
// and its controls can be read. An index of -1 clears the selection.
void Select(HWND dialog, int list, int index) {
  HWND box = GetDlgItem(dialog, list);
  SendMessageA(box, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(list, LBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}

// LB_GETTEXT is given no buffer size, so an item must fit in 255 characters and its terminator. If
// the count fails it is LB_ERR, -1, and the loop is skipped, giving an empty list.
std::vector<std::string> ListItems(HWND dialog, int list) {
  std::vector<std::string> items;
  HWND box = GetDlgItem(dialog, list);
  int count = static_cast<int>(SendMessageA(box, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    char text[256] = {};
    SendMessageA(box, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    items.push_back(text);
  }
  return items;
}

// Runs `user` on a thread of its own beside the test's modal question, and joins it.
class User {
 public:
  // The thread starts here, before the test enters its modal call, so the actions have to begin by
  // waiting for the window.
  explicit User(std::function<void()> actions) : thread_(std::move(actions)) {}
  // Tests put the User and the modal call in an inner block. Leaving it joins the thread, so
  // whatever the actions wrote through captured references is complete before the expectations
  // read it, with no lock needed.
  ~User() { thread_.join(); }

 private:
  std::thread thread_;
};

// Gives a test its own interface, a usage store in a temporary folder and a record of the pages
// opened. The interface holds a plain pointer to the store, so the store is created first and
// destroyed last.
class Win32UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    // Pages are recorded here instead of being opened. The lock is needed because the opener may
    // run on the main window's thread while the test's thread reads the list.
    SetDocumentOpener([this](const std::string& page) {
      std::lock_guard<std::mutex> hold(opened_lock_);
      opened_.push_back(page);
    });
    char temp[MAX_PATH] = {};
    GetTempPathA(sizeof temp, temp);
    // The process id and tick count keep runs apart, so no test reads usage left by another.
    folder_ = std::string(temp) + "kavlen-ui-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount());
    store_ = std::make_unique<UsageStore>(folder_);
    Win32UiOptions options;
    options.usage_store = store_.get();
    ui_ = CreateWin32Ui(options);
    SetUserInterface(ui_.get());
  }
  // Stops and ends the window first, then takes the interface out of the process-wide slot before
  // destroying it. The store goes after the interface that points to it, and only then is its file
  // deleted. The folders are removed from the inside out, as RemoveDirectory takes only empty
  // ones.
  void TearDown() override {
    StopEvent().Set();
    ui_->EndMainDialog(-1);
    SetUserInterface(nullptr);
    ui_.reset();
    // The path is copied now because the store is gone by the time the file can be deleted.
    std::string database = store_->path();
    store_.reset();
    DeleteFileA(database.c_str());
    RemoveDirectoryA((folder_ + "\\Kavlen").c_str());
    RemoveDirectoryA(folder_.c_str());
    // The opener captures this fixture, so it must not outlive it.
    SetDocumentOpener(nullptr);
    ResetProcessState();
  }

  // Returns a copy made under the lock, so a caller can compare it while further pages are being
  // recorded.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> hold(opened_lock_);
    return opened_;
  }

  // The window lives on a thread of its own, so its handle is awaited before the lookup by
  // caption. The result is null if the window never came; callers assert on that before sending it
  // anything.
  HWND StartMainWindow() {
    EXPECT_TRUE(ui_->StartUiThread());
    EXPECT_TRUE(WaitUntil([] { return MainWindowHandle.load() != nullptr; }));
    return FindWindowA("#32770", kMainWindowCaption);
  }

  std::string folder_;
  std::unique_ptr<UsageStore> store_;
  std::unique_ptr<UserInterface> ui_;
  std::mutex opened_lock_;
  std::vector<std::string> opened_;
};

// --- The connection-type chooser ------------------------------------------------------------

struct ChooserCase {
  const char* name;
  // Indexes into the chooser's two lists, counted from 0: device 1 with method 0 is Android over
  // USB.
  int device;
  int method;
  int result;
};

TEST_F(Win32UiTest, ChooserEndsAsSoonAsAMethodIsPicked) {
  const ChooserCase cases[] = {
      {"BlackBerry over USB", 0, 0, kBlackBerryUsb},
      {"BlackBerry over Bluetooth", 0, 1, kBlackBerryBluetooth},
      {"Android over USB", 1, 0, kAndroidUsb},
  };
  for (const ChooserCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> methods;
    bool hidden_at_first = false, shown_after = false;
    int result;
    {
      User user([&] {
        HWND chooser = WaitForDialog(kChooserCaption);
        if (!chooser) return;
        // Read before any selection, to prove that the methods start out hidden.
        hidden_at_first = !IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LABEL)) &&
                          !IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LIST));
        Select(chooser, IDC_DEVICE_LIST, c.device);
        shown_after = IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LABEL)) &&
                      IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LIST));
        // The list has to be read before the next Select, because picking a method ends the
        // chooser and destroys its controls.
        methods = ListItems(chooser, IDC_METHOD_LIST);
        Select(chooser, IDC_METHOD_LIST, c.method);
      });
      result = ui_->RunConnectionTypeChooser();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(hidden_at_first);
    EXPECT_TRUE(shown_after);
    std::vector<std::string> offered = c.device == 0 ? std::vector<std::string>{"USB", "Bluetooth"}
                                                     : std::vector<std::string>{"USB"};
    EXPECT_EQ(methods, offered);
    // Picking a method is an answer, not a request to quit, so the stop event has to stay unset.
    EXPECT_FALSE(StopEvent().IsSet());
  }
}

TEST_F(Win32UiTest, ChooserHidesTheMethodsWhenTheDeviceIsDeselectedAndQuitStops) {
  std::vector<std::string> devices;
  bool hidden_again = false;
  int result;
  {
    User user([&] {
      HWND chooser = WaitForDialog(kChooserCaption);
      if (!chooser) return;
      devices = ListItems(chooser, IDC_DEVICE_LIST);
      Select(chooser, IDC_DEVICE_LIST, 0);
      // Index -1 deselects the device, which should hide the method label and list again.
      Select(chooser, IDC_DEVICE_LIST, -1);
      hidden_again = !IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LABEL)) &&
                     !IsWindowVisible(GetDlgItem(chooser, IDC_METHOD_LIST));
      Press(chooser, IDC_QUIT);
    });
    result = ui_->RunConnectionTypeChooser();
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"BlackBerry", "Android"}));
  EXPECT_TRUE(hidden_again);
  EXPECT_EQ(result, kConnectionNone);
  EXPECT_TRUE(StopEvent().IsSet());
}

// --- Every question ends once StopEvent is signalled ----------------------------------------

TEST_F(Win32UiTest, EveryQuestionEndsOnStopEvent) {
  struct Question {
    const char* caption;
    std::function<int()> ask;
    // What the question returns when it is ended with no answer from the user.
    int unanswered;
  };
  // The last field, -1, is the answer for an unanswered dialog. It lies outside the button
  // positions 0 to 2, so it cannot be taken for a press.
  ChoiceDialog help{IDD_DEVICE_NOT_FOUND,
                    "Android device not found.",
                    "Android Device not found:",
                    {"Get Help", "Try Again", "Exit Kavlen"},
                    -1};
  char password[kPasswordCapacity];
  const Question questions[] = {
      {kChooserCaption, [&] { return ui_->RunConnectionTypeChooser(); }, kConnectionNone},
      {kPasswordDialogCaption,
       [&] { return ui_->RunPasswordDialog(3, password, sizeof password) ? 1 : 0; }, 0},
      {"Android device not found.", [&] { return ui_->RunChoiceDialog(help); }, -1},
      {"Error",
       [&] {
         // Nothing is taken from the message box, so a constant 0 stands in as its result; the
         // case checks that the box appears and that the call returns.
         ui_->MessageBox("Could not connect to network adapter", "Error", BoxIcon::kError, false);
         return 0;
       },
       0},
  };
  for (const Question& q : questions) {
    SCOPED_TRACE(q.caption);
    // The previous round left the stop event set; without a reset the next question would be
    // answered at once and never appear.
    ResetProcessState();
    bool shown = false;
    int result;
    DWORD start = GetTickCount();
    {
      User user([&] {
        shown = WaitForDialog(q.caption) != nullptr;
        // Set even if the dialog was never found, so that the modal call on the test's thread can
        // still end and the failure is reported by the check on shown.
        StopEvent().Set();
      });
      result = q.ask();
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(result, q.unanswered);
    EXPECT_LT(GetTickCount() - start, kPatienceMs);
    // Once stopped, no question is shown any more: each is answered at once.
    EXPECT_EQ(q.ask(), q.unanswered);
  }
}

// --- The password dialog --------------------------------------------------------------------

TEST_F(Win32UiTest, PasswordDialogGivesTheTypedTextCutToItsBuffer) {
  struct Case {
    const char* name;
    std::uint32_t attempts;
    std::string typed;
    std::string given;
  };
  const Case cases[] = {
      {"a password", 3, "s3cret pass", "s3cret pass"},
      {"empty is an answer", 0, "", ""},
      {"longer than 1023 characters", 9, std::string(1500, 'x'), std::string(1023, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string attempts, masked;
    bool focus_on_edit = false;
    char text[kPasswordCapacity];
    // Filled with a visible character so that a buffer left untouched shows up: the empty answer
    // passes only if a terminator was written at the start.
    std::memset(text, '?', sizeof text);
    bool answered;
    {
      User user([&] {
        HWND dialog = WaitForDialog(kPasswordDialogCaption);
        if (!dialog) return;
        attempts = ItemText(dialog, IDC_ATTEMPTS);
        HWND edit = GetDlgItem(dialog, IDC_PASSWORD);
        // GetFocus would report only the calling thread's own focus, so the dialog's thread is
        // asked through GetGUIThreadInfo, which needs cbSize set beforehand.
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
        focus_on_edit = info.hwndFocus == edit;
        // An edit control's typing limit does not apply to text set by a program, so this can hand
        // over all 1500 characters of the long case.
        SetWindowTextA(edit, c.typed.c_str());
        masked = SendMessageA(edit, EM_GETPASSWORDCHAR, 0, 0) != 0 ? "masked" : "shown";
        Press(dialog, IDOK);
      });
      answered = ui_->RunPasswordDialog(c.attempts, text, sizeof text);
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::string(text), c.given);
    EXPECT_EQ(attempts, std::to_string(c.attempts));
    EXPECT_TRUE(focus_on_edit);
    EXPECT_EQ(masked, "masked");
    EXPECT_FALSE(StopEvent().IsSet());
  }
}

TEST_F(Win32UiTest, PasswordDialogCancelledOrClosedGivesNothingAndStops) {
  // One value is a button identifier and the other a window message; they can share a variable
  // because IDCANCEL is 2 and WM_CLOSE is 16.
  for (UINT how : {static_cast<UINT>(IDCANCEL), static_cast<UINT>(WM_CLOSE)}) {
    SCOPED_TRACE(how == WM_CLOSE ? "closed" : "Cancel");
    ResetProcessState();
    char text[kPasswordCapacity];
    bool answered;
    {
      User user([&] {
        HWND dialog = WaitForDialog(kPasswordDialogCaption);
        if (!dialog) return;
        // Text is put in first, so the check for an empty result proves that an abandoned entry is
        // not handed back.
        SetDlgItemTextA(dialog, IDC_PASSWORD, "typed but not sent");
        if (how == WM_CLOSE)
          PostMessageA(dialog, WM_CLOSE, 0, 0);
        else
          Press(dialog, IDCANCEL);
      });
      answered = ui_->RunPasswordDialog(2, text, sizeof text);
    }
    EXPECT_FALSE(answered);
    EXPECT_EQ(std::string(text), "");
    EXPECT_TRUE(StopEvent().IsSet());
  }
}

// --- The Android help dialogs ---------------------------------------------------------------

TEST_F(Win32UiTest, HelpDialogAnswersWithThePressedButton) {
  struct Case {
    const char* name;
    int dialog;
    const char* caption;
    // The two kinds share this field, so a button whose identifier was 16, the value of WM_CLOSE,
    // could not be tested here.
    UINT command;  // a button's identifier, or WM_CLOSE
    // The button's position in the dialog's list of labels, from 0, not its identifier.
    int answer;
  };
  const Case cases[] = {
      {"Get Help", IDD_DRIVER_MISSING, "Android device driver not installed.", IDOK, 0},
      {"Try Again", IDD_DEVICE_NOT_FOUND, "Android device not found.", IDC_TRY_AGAIN, 1},
      {"Exit Kavlen", IDD_DEVICE_NOT_FOUND, "Android device not found.", IDCANCEL, 2},
      // Closing the window is its Cancel command, the "Exit Kavlen" button.
      {"closed", IDD_DRIVER_MISSING, "Android device driver not installed.", WM_CLOSE, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChoiceDialog dialog{c.dialog, c.caption, "", {"Get Help", "Try Again", "Exit Kavlen"}, -1};
    int answer;
    {
      User user([&] {
        HWND shown = WaitForDialog(c.caption);
        if (!shown) return;
        if (c.command == WM_CLOSE)
          PostMessageA(shown, WM_CLOSE, 0, 0);
        else
          Press(shown, static_cast<int>(c.command));
      });
      answer = ui_->RunChoiceDialog(dialog);
    }
    EXPECT_EQ(answer, c.answer);
  }
}

// --- The main window ------------------------------------------------------------------------

TEST_F(Win32UiTest, MainWindowShowsWhatTheProgramSetsInItsFonts) {
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  SetControlText(kControlStatus, "Connected to Android");
  // The largest 32-bit unsigned value; formatted as a signed number it would read -1.
  SetControlNumber(kControlPacketsSent, 4294967295u);
  SetControlImage(kControlConnectionIcon, kBitmapUsb);
  // Read with no wait, so the setters must have taken effect by the time they return.
  EXPECT_EQ(ItemText(window, IDC_STATUS), "Connected to Android");
  EXPECT_EQ(ItemText(window, IDC_PACKETS_SENT), "4294967295");

  HBITMAP picture = reinterpret_cast<HBITMAP>(
      SendDlgItemMessageA(window, IDC_CONNECTION_ICON, STM_GETIMAGE, IMAGE_BITMAP, 0));
  BITMAP info{};
  ASSERT_TRUE(picture && GetObjectA(picture, sizeof info, &info));
  EXPECT_EQ(info.bmWidth, 16);
  EXPECT_EQ(info.bmHeight, 19);

  struct FontCase {
    int id;
    int height, width;
  };
  for (FontCase f : {FontCase{IDC_STATUS, 15, 7}, FontCase{IDC_EXIT, 15, 7},
                     FontCase{IDC_PHONE_LABEL, 15, 7}, FontCase{IDC_VERSION, 10, 5}}) {
    SCOPED_TRACE(f.id);
    // WM_GETFONT gives null for a control still using the system font, which the assertion below
    // catches before the font's details are compared.
    HFONT font = reinterpret_cast<HFONT>(SendDlgItemMessageA(window, f.id, WM_GETFONT, 0, 0));
    LOGFONTA face{};
    ASSERT_TRUE(font && GetObjectA(font, sizeof face, &face));
    EXPECT_STREQ(face.lfFaceName, "Arial");
    // A positive lfHeight asks for a cell height, a negative one for a character height, so the
    // sign matters here as well as the size.
    EXPECT_EQ(face.lfHeight, f.height);
    EXPECT_EQ(face.lfWidth, f.width);
    EXPECT_EQ(face.lfQuality, ANTIALIASED_QUALITY);
  }

  // The checks that follow do not poll, so this call must return only after the window is
  // destroyed and its handle cleared.
  ui_->EndMainDialog(-1);
  EXPECT_EQ(MainWindowHandle.load(), nullptr);
  EXPECT_FALSE(IsWindow(window));
  // Nothing reaches a window that is gone.
  SetControlText(kControlStatus, "late");
}

TEST_F(Win32UiTest, ExitShowsQuittingGreysTheButtonAndStops) {
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  // Sent, not posted, so the button's handler has finished before the status, the button and the
  // stop flags are checked.
  SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_EXIT)));
  EXPECT_EQ(ItemText(window, IDC_STATUS), "Quitting");
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, IDC_EXIT)));
  EXPECT_FALSE(KeepRunning.load());
  EXPECT_TRUE(StopEvent().IsSet());
  // The window stays until the program ends it.
  EXPECT_TRUE(IsWindow(window));
}

TEST_F(Win32UiTest, ClosingTheMainWindowStopsAndEndsIt) {
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  PostMessageA(window, WM_CLOSE, 0, 0);
  // The close was posted to another thread, so its effect is awaited. The cleared handle is what
  // shows that the window ended without a call to EndMainDialog.
  EXPECT_TRUE(WaitUntil([] { return MainWindowHandle.load() == nullptr; }));
  EXPECT_TRUE(StopEvent().IsSet());
}

TEST_F(Win32UiTest, MinimisedTheWindowHidesAndATrayClickBringsItBack) {
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  // Shown first, so that the wait for it to be hidden cannot pass merely because the window was
  // never visible.
  ShowWindow(window, SW_SHOW);
  ui_->AddTrayIcon();
  for (LPARAM click : {static_cast<LPARAM>(WM_LBUTTONDOWN), static_cast<LPARAM>(WM_RBUTTONDOWN)}) {
    SendMessageA(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }));
    // Plays the part of the shell's tray callback: the icon's identifier in WPARAM and the mouse
    // message in LPARAM. Either button should restore the window.
    SendMessageA(window, WM_USER + 1, IDI_KAVLEN, click);
    // A minimised window still counts as visible to IsWindowVisible, so IsIconic is needed to tell
    // that it was really restored.
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(window) && !IsIconic(window); }));
  }
  ui_->DeleteTrayIcon();
}

TEST_F(Win32UiTest, TellFriendsAndTheBannersLinkOpenTheirPages) {
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_TELL_FRIENDS, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_TELL_FRIENDS)));
  EXPECT_EQ(Opened(), (std::vector<std::string>{VendorWebAddress() + "/tellfriends"}));

  // The banner is stretched over the window; its link starts past x 285 of the picture.
  HWND banner = GetDlgItem(window, IDC_BANNER);
  RECT client;
  GetClientRect(banner, &client);
  struct Click {
    int x;
    bool opens;
  };
  for (Click click :
       {Click{MulDiv(285, client.right, 359) - 1, false}, Click{client.right - 2, true}}) {
    SCOPED_TRACE(click.x);
    POINT at{click.x, client.bottom / 2};
    ClientToScreen(banner, &at);
    // STN_CLICKED carries no coordinates, so the real cursor is moved to the spot before the
    // notification is sent.
    ASSERT_TRUE(SetCursorPos(at.x, at.y));
    // The list already holds the page from the first click, so the banner's clicks are judged by
    // how much it grows.
    std::size_t before = Opened().size();
    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_BANNER, STN_CLICKED),
                 reinterpret_cast<LPARAM>(banner));
    std::vector<std::string> opened = Opened();
    if (click.opens) {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), VendorWebAddress() + "/support");
    } else {
      EXPECT_EQ(opened.size(), before);
    }
  }
}

TEST_F(Win32UiTest, HistoryShowsTheRunsOfTheMonthAndEndsWithTheMainWindow) {
  ASSERT_TRUE(store_->opened());
  // Recorded before the window opens, so the history has a run to show. The checks below give the
  // order of the arguments: data received, data sent, packets received, packets sent.
  ASSERT_TRUE(store_->RecordUsage(1.5, 2.25, 7, 9));
  HWND window = StartMainWindow();
  ASSERT_NE(window, nullptr);
  // Posted so that the test's thread stays free to find and read the history window while its
  // owner keeps it open.
  PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_HISTORY, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_HISTORY)));
  HWND history = WaitForDialog("Kavlen - History");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(ItemText(history, IDC_HISTORY_PACKETS_SENT), "9");
  EXPECT_EQ(ItemText(history, IDC_HISTORY_PACKETS_RECEIVED), "7");
  EXPECT_EQ(ItemText(history, IDC_HISTORY_DATA_SENT), "2.250");
  EXPECT_EQ(ItemText(history, IDC_HISTORY_DATA_RECEIVED), "1.500");
  SYSTEMTIME start{}, end{}, today{};
  GetLocalTime(&today);
  SendDlgItemMessageA(history, IDC_START_CALENDAR, MCM_GETCURSEL, 0,
                      reinterpret_cast<LPARAM>(&start));
  SendDlgItemMessageA(history, IDC_END_CALENDAR, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(end.wDay, today.wDay);
  // The range begins in the month before today's, and January wraps to December: month 3 gives 2,
  // month 1 gives 12.
  EXPECT_EQ(start.wMonth, today.wMonth == 1 ? 12 : today.wMonth - 1);

  DWORD began = GetTickCount();
  // Only the main window is told to end, yet the history window that was opened from it has to be
  // gone as well when this returns.
  ui_->EndMainDialog(-1);
  EXPECT_LT(GetTickCount() - began, kPatienceMs);
  EXPECT_FALSE(IsWindow(history));
  EXPECT_FALSE(IsWindow(window));
}

// Uses no fixture and no User thread: nobody is there to press a button, so a question that did
// open a dialog would block the test. Each call has to return its unanswered result by itself, and
// the stop event must be set by the end.
TEST(Win32UiUnattendedTest, AsksNoOneAndSaysSo) {
  ResetProcessState();
  Win32UiOptions options;
  options.unattended = true;
  std::unique_ptr<UserInterface> ui = CreateWin32Ui(options);
  DWORD start = GetTickCount();
  ui->MessageBox("Could not connect to network adapter", "Error", BoxIcon::kError, false);
  char text[16];
  EXPECT_FALSE(ui->RunPasswordDialog(1, text, sizeof text));
  EXPECT_EQ(ui->RunConnectionTypeChooser(), kConnectionNone);
  EXPECT_TRUE(StopEvent().IsSet());
  EXPECT_LT(GetTickCount() - start, kPatienceMs);
  // Clears the stop event, which would otherwise carry over into whatever test runs next in this
  // process.
  ResetProcessState();
}

}  // namespace
}  // namespace kavlen
