// The Windows front-end. What each control shows and what each button does are the core's
// (app/main_window.h, app/chooser.h, app/history.h); this file draws them with Win32 dialogs
// and passes the user's actions back. See win32_ui.h for who runs what on which thread.
// windows.h comes first: the other Windows headers build on its types.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
// The port's method of the same name; Windows's is called as MessageBoxA.
#undef MessageBox

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/calendar_date.h"
#include "app/chooser.h"
#include "app/history.h"
#include "app/main_window.h"
#include "app/usage_store.h"
#include "base/trace.h"
#include "process/state.h"
#include "resources/resource_ids.h"
#include "ui/win32/win32_ui.h"

namespace kavlen {

// The resource script and the code name the same resources by the same numbers.
static_assert(IDD_MAIN == kMainDialog && IDD_HISTORY == kHistoryDialog &&
              IDD_CHOOSER == kChooserDialog && IDD_PASSWORD == kPasswordDialog);
static_assert(IDB_BANNER == kBitmapBanner && IDB_PHONE == kBitmapPhone &&
              IDB_NO_CONNECTION == kBitmapNoConnection && IDB_BLUETOOTH == kBitmapBluetooth &&
              IDB_USB == kBitmapUsb);
static_assert(IDC_BANNER == kControlBanner && IDC_PHONE_ICON == kControlPhoneIcon &&
              IDC_CONNECTION_ICON == kControlConnectionIcon &&
              IDC_PHONE_TYPE == kControlPhoneType &&
              IDC_CONNECTION_TEXT == kControlConnectionText &&
              IDC_PACKETS_SENT == kControlPacketsSent &&
              IDC_PACKETS_RECEIVED == kControlPacketsReceived &&
              IDC_DATA_SENT == kControlDataSent && IDC_DATA_RECEIVED == kControlDataReceived &&
              IDC_STATUS == kControlStatus && IDC_HISTORY == kButtonHistory &&
              IDC_TELL_FRIENDS == kButtonTellFriends && IDC_EXIT == kButtonExit &&
              IDC_VERSION == kControlVersion);
static_assert(IDC_PASSWORD == kControlPassword && IDC_ATTEMPTS == kControlAttempts);
static_assert(IDC_START_CALENDAR == kControlStartCalendar &&
              IDC_END_CALENDAR == kControlEndCalendar &&
              IDC_HISTORY_PACKETS_SENT == kControlHistoryPacketsSent &&
              IDC_HISTORY_PACKETS_RECEIVED == kControlHistoryPacketsReceived &&
              IDC_HISTORY_DATA_SENT == kControlHistoryDataSent &&
              IDC_HISTORY_DATA_RECEIVED == kControlHistoryDataReceived &&
              IDC_HISTORY_OK == kButtonHistoryOk);

namespace {

// The tray icon's identifier and the message its clicks arrive as.
constexpr UINT kTrayIconId = IDI_KAVLEN;
constexpr UINT kTrayMessage = WM_USER + 1;  // 1025
static_assert(kTrayMessage == 1025);
// Posted to a dialog: end with the result in wParam (the main window's end, StopEvent).
constexpr UINT kEndMessage = WM_APP + 1;

constexpr COLORREF kBackground = RGB(242, 242, 242);
constexpr COLORREF kLabelInk = RGB(69, 69, 69);
constexpr COLORREF kValueInk = RGB(123, 123, 123);
// The banner picture's own width; its link part begins past kBannerLinkStart in its pixels.
constexpr int kBannerWidth = 359;

constexpr int kMainFontControls[] = {1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026, 1006,
                                     1002, 1003, 1004, 1005, 1050, 1016, 1017, 1018};
constexpr int kLabelControls[] = {1019, 1020, 1021, 1022, 1023, 1024, 1025};
constexpr int kValueControls[] = {1026, 1006, 1002, 1003, 1004, 1005, 1045, 1050};

template <std::size_t N>
bool Contains(const int (&ids)[N], int id) {
  for (int each : ids)
    if (each == id) return true;
  return false;
}

HANDLE StopHandle() {
  return reinterpret_cast<HANDLE>(StopEvent().waitable().handle);
}

// Posts a message to a window once StopEvent is signalled, for as long as it lives. The
// thread pool waits; the dialog's own thread does the ending when the message arrives.
class StopWatch {
 public:
  StopWatch(HWND window, UINT message, WPARAM wparam)
      : window_(window), message_(message), wparam_(wparam) {
    HANDLE wait = nullptr;
    if (RegisterWaitForSingleObject(&wait, StopHandle(), &StopWatch::Fired, this, INFINITE,
                                    WT_EXECUTEONLYONCE))
      wait_ = wait;
  }
  ~StopWatch() {
    // Waits for a callback that is running, so it never touches a StopWatch that is gone.
    if (wait_) UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  static void CALLBACK Fired(void* context, BOOLEAN) {
    auto* self = static_cast<StopWatch*>(context);
    PostMessageA(self->window_, self->message_, self->wparam_, 0);
  }

  HWND window_;
  UINT message_;
  WPARAM wparam_;
  HANDLE wait_ = nullptr;
};

// What a modal dialog of this front-end carries: the front-end, the StopWatch that ends it,
// and the dialog's own data.
struct DialogContext {
  class Win32Ui* ui = nullptr;
  std::unique_ptr<StopWatch> stop;
  INT_PTR unanswered = 0;  // the result when StopEvent ends it
  void* data = nullptr;
  bool shown = false;  // the dialog came up: a result of -1 is then its own
};

DialogContext* ContextOf(HWND dialog) {
  return reinterpret_cast<DialogContext*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

// Keeps the context and starts watching StopEvent; for WM_INITDIALOG.
DialogContext* Attach(HWND dialog, LPARAM lparam) {
  auto* context = reinterpret_cast<DialogContext*>(lparam);
  SetWindowLongPtrA(dialog, DWLP_USER, lparam);
  context->shown = true;
  context->stop =
      std::make_unique<StopWatch>(dialog, kEndMessage, static_cast<WPARAM>(context->unanswered));
  return context;
}

std::string ButtonText(HWND button) {
  char text[128] = {};
  GetWindowTextA(button, text, sizeof text);
  std::string plain;
  for (const char* c = text; *c; ++c)
    if (*c != '&') plain += *c;
  return plain;
}

CalendarDate FromSystemTime(const SYSTEMTIME& time) {
  return {time.wYear, time.wMonth, time.wDay};
}

SYSTEMTIME ToSystemTime(const CalendarDate& date) {
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(date.year);
  time.wMonth = static_cast<WORD>(date.month);
  time.wDay = static_cast<WORD>(date.day);
  return time;
}

class Win32Ui final : public UserInterface {
 public:
  explicit Win32Ui(const Win32UiOptions& options);
  ~Win32Ui() override;

  bool StartUiThread() override;
  void EndMainDialog(int result) override;
  void SetText(ControlId id, std::string_view text) override;
  void SetNumber(ControlId id, unsigned value) override;
  void SetImage(ControlId id, BitmapId bitmap) override;
  void EnableControl(ControlId id, bool enabled) override;
  void MessageBox(std::string_view text, std::string_view caption, BoxIcon icon,
                  bool owned) override;
  int RunChoiceDialog(const ChoiceDialog& dialog) override;
  int RunDevicePicker(const std::vector<std::string>& names) override;
  int RunConnectionTypeChooser() override;
  bool RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                         std::size_t capacity) override;
  bool AddTrayIcon() override;
  void DeleteTrayIcon() override;

  HINSTANCE instance() const { return instance_; }

  static INT_PTR CALLBACK MainProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK BannerProc(HWND banner, UINT message, WPARAM wparam, LPARAM lparam);
  // The History dialog's procedure, which also registers the open dialog so that the main
  // window's end can end it first.
  static INT_PTR CALLBACK HistoryHostProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  void UiThread();
  INT_PTR OnMainMessage(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
  void InitMainDialog(HWND dialog);
  void RunHistoryDialog(HWND owner);
  // The main window, or null when it is not up (or being ended).
  HWND Window() const;
  // False once the main window has been ended: no prompt is shown any more.
  bool MayAsk() const;
  INT_PTR RunModal(int id, DLGPROC procedure, DialogContext& context);

  HINSTANCE instance_;
  Win32UiOptions options_;

  HFONT main_font_ = nullptr;
  HFONT small_font_ = nullptr;
  HBRUSH brush_ = nullptr;
  HCURSOR hand_ = nullptr;
  WNDPROC banner_previous_ = nullptr;
  bool main_shown_ = false;  // UiThread only: the main dialog came up

  mutable std::mutex lock_;
  HWND window_ = nullptr;                  // guarded by lock_
  HWND history_ = nullptr;                 // guarded by lock_; UiThread only writes it
  bool end_requested_ = false;             // guarded by lock_
  int end_result_ = 0;                     // guarded by lock_
  bool tray_icon_ = false;                 // guarded by lock_
  std::map<ControlId, HBITMAP> pictures_;  // guarded by lock_: loaded here, deleted at the end

  std::mutex thread_lock_;  // StartUiThread / EndMainDialog
  std::thread thread_;
  std::atomic<DWORD> ui_thread_id_{0};
};

Win32Ui::Win32Ui(const Win32UiOptions& options)
    : instance_(options.instance ? static_cast<HINSTANCE>(options.instance)
                                 : GetModuleHandleA(nullptr)),
      options_(options) {
  // The History dialog's month calendars are common controls of their own class.
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_WIN95_CLASSES | ICC_DATE_CLASSES};
  InitCommonControlsEx(&classes);
  hand_ = LoadCursor(nullptr, IDC_HAND);
}

Win32Ui::~Win32Ui() {
  EndMainDialog(-1);
}

HWND Win32Ui::Window() const {
  std::lock_guard<std::mutex> hold(lock_);
  return end_requested_ ? nullptr : window_;
}

bool Win32Ui::MayAsk() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !end_requested_ && !options_.unattended;
}

bool Win32Ui::StartUiThread() {
  std::lock_guard<std::mutex> hold_thread(thread_lock_);
  if (thread_.joinable()) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!end_requested_) return false;  // already running
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> hold(lock_);
    end_requested_ = false;
  }
  thread_ = std::thread([this] { UiThread(); });
  return true;
}

void Win32Ui::EndMainDialog(int result) {
  HWND window;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!end_requested_) end_result_ = result;
    end_requested_ = true;
    window = window_;
  }
  // The dialog ends on its own thread; one that is not up yet ends as it comes up.
  if (window) PostMessageA(window, kEndMessage, static_cast<WPARAM>(result), 0);
  if (GetCurrentThreadId() == ui_thread_id_.load()) return;
  std::lock_guard<std::mutex> hold_thread(thread_lock_);
  if (thread_.joinable()) thread_.join();
}

void Win32Ui::UiThread() {
  ui_thread_id_ = GetCurrentThreadId();
  main_font_ =
      CreateFontA(15, 7, 0, 0, 0, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, "Arial");
  small_font_ =
      CreateFontA(10, 5, 0, 0, 0, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, "Arial");
  brush_ = CreateSolidBrush(kBackground);

  main_shown_ = false;
  DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_MAIN), nullptr, MainProc,
                  reinterpret_cast<LPARAM>(this));
  if (!main_shown_) {
    // Without its window the program cannot be used; start-up waits for it on StopEvent.
    TraceF("The main window could not be created (error %lu)\n",
           static_cast<unsigned long>(GetLastError()));
    StopEvent().Set();
  }

  UserInterface* self = this;
  MainWindowHandle.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_ = nullptr;
    end_requested_ = true;
    for (auto& [id, picture] : pictures_) DeleteObject(picture);
    pictures_.clear();
  }
  if (main_font_) DeleteObject(main_font_);
  if (small_font_) DeleteObject(small_font_);
  if (brush_) DeleteObject(brush_);
  main_font_ = small_font_ = nullptr;
  brush_ = nullptr;
  ui_thread_id_ = 0;
}

INT_PTR CALLBACK Win32Ui::MainProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) SetWindowLongPtrA(dialog, DWLP_USER, lparam);
  auto* self = reinterpret_cast<Win32Ui*>(GetWindowLongPtrA(dialog, DWLP_USER));
  return self ? self->OnMainMessage(dialog, message, wparam, lparam) : 0;
}

void Win32Ui::InitMainDialog(HWND dialog) {
  main_shown_ = true;
  for (int id : kMainFontControls)
    SendDlgItemMessageA(dialog, id, WM_SETFONT, reinterpret_cast<WPARAM>(main_font_), FALSE);
  SendDlgItemMessageA(dialog, IDC_VERSION, WM_SETFONT, reinterpret_cast<WPARAM>(small_font_),
                      FALSE);
  HICON icon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_KAVLEN));
  SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageA(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

  HWND banner = GetDlgItem(dialog, IDC_BANNER);
  SetWindowLongPtrA(banner, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  banner_previous_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(banner, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BannerProc)));

  bool end_now;
  int result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    window_ = dialog;
    end_now = end_requested_;
    result = end_result_;
  }
  SetImage(kControlConnectionIcon, kBitmapNoConnection);
  if (end_now) {
    EndDialog(dialog, result);
    return;
  }
  // The window is up: everyone who shows status may now reach it.
  MainWindowHandle = this;
}

// The banner picture is stretched over the dialog's width, so a position in the control is
// turned into the picture's own pixels before it is compared with the link's start.
int BannerPictureX(HWND banner, int x) {
  RECT client;
  GetClientRect(banner, &client);
  if (client.right <= 0) return x;
  return MulDiv(x, kBannerWidth, client.right);
}

LRESULT CALLBACK Win32Ui::BannerProc(HWND banner, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Ui*>(GetWindowLongPtrA(banner, GWLP_USERDATA));
  if (message == WM_MOUSEMOVE) {
    int x = static_cast<short>(LOWORD(lparam));
    if (BannerPictureX(banner, x) > kBannerLinkStart && self->hand_) SetCursor(self->hand_);
  }
  return CallWindowProcA(self->banner_previous_, banner, message, wparam, lparam);
}

INT_PTR Win32Ui::OnMainMessage(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      InitMainDialog(dialog);
      return 0;
    case WM_CTLCOLORDLG:
      return reinterpret_cast<INT_PTR>(brush_);
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
      if (Contains(kLabelControls, id)) SetTextColor(dc, kLabelInk);
      if (Contains(kValueControls, id)) SetTextColor(dc, kValueInk);
      SetBkColor(dc, kBackground);
      return reinterpret_cast<INT_PTR>(brush_);
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_BANNER: {
          if (HIWORD(wparam) != STN_CLICKED) break;
          HWND banner = GetDlgItem(dialog, IDC_BANNER);
          POINT at;
          GetCursorPos(&at);
          ScreenToClient(banner, &at);
          OnBannerClick(BannerPictureX(banner, at.x));
          break;
        }
        case IDC_HISTORY:
          RunHistoryDialog(dialog);
          break;
        case IDC_TELL_FRIENDS:
        case IDC_EXIT:
          OnMainWindowCommand(LOWORD(wparam));
          break;
        default:
          break;
      }
      return 0;
    case WM_CLOSE:
      OnMainWindowClose();
      EndDialog(dialog, 0);
      return 0;
    case kEndMessage: {
      // A History dialog still open ends first, or its own loop would hold this one.
      HWND history;
      {
        std::lock_guard<std::mutex> hold(lock_);
        history = history_;
      }
      if (history) PostMessageA(history, kEndMessage, 0, 0);
      EndDialog(dialog, static_cast<INT_PTR>(static_cast<int>(wparam)));
      return 0;
    }
    case WM_DESTROY:
      // The icon belongs to this window: gone with it, it would linger in the tray.
      DeleteTrayIcon();
      return 0;
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) ShowWindow(dialog, SW_HIDE);
      return 0;
    case WM_ENDSESSION:
      if (wparam) OnSessionEnd();
      return 0;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMSUSPEND) OnSessionEnd();
      return 0;
    case kTrayMessage:
      if (lparam == WM_LBUTTONDOWN || lparam == WM_RBUTTONDOWN) {
        ShowWindow(dialog, SW_SHOWNORMAL);
        SetForegroundWindow(dialog);
      }
      return 0;
    default:
      return 0;
  }
}

void Win32Ui::SetText(ControlId id, std::string_view text) {
  // With no one at the screen the status line is also a trace line, so a log tells how far
  // the program came.
  if (options_.unattended && id == kControlStatus) Trace("Status: " + std::string(text) + "\n");
  if (HWND window = Window()) SetDlgItemTextA(window, id, std::string(text).c_str());
}

void Win32Ui::SetNumber(ControlId id, unsigned value) {
  if (HWND window = Window()) SetDlgItemInt(window, id, value, FALSE);
}

void Win32Ui::SetImage(ControlId id, BitmapId bitmap) {
  HWND window;
  {
    std::lock_guard<std::mutex> hold(lock_);
    window = window_;
  }
  if (!window) return;
  HBITMAP picture = LoadBitmapA(instance_, MAKEINTRESOURCEA(bitmap));
  if (!picture) return;
  SendDlgItemMessageA(window, id, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
  HBITMAP previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = pictures_.find(id);
    if (found != pictures_.end()) previous = found->second;
    pictures_[id] = picture;
  }
  // The control no longer shows the old picture.
  if (previous) DeleteObject(previous);
}

void Win32Ui::EnableControl(ControlId id, bool enabled) {
  if (HWND window = Window()) EnableWindow(GetDlgItem(window, id), enabled);
}

// --- Message boxes --------------------------------------------------------------------------

// The box MessageBoxA is showing on this thread, found as it is activated, so that StopEvent
// can close it.
struct BoxWatch {
  HHOOK hook = nullptr;
  std::unique_ptr<StopWatch> stop;
};
thread_local BoxWatch* box_watch = nullptr;

LRESULT CALLBACK WatchBoxActivation(int code, WPARAM wparam, LPARAM lparam) {
  BoxWatch* watch = box_watch;
  if (watch && code == HCBT_ACTIVATE && !watch->stop) {
    char window_class[16] = {};
    HWND box = reinterpret_cast<HWND>(wparam);
    GetClassNameA(box, window_class, sizeof window_class);
    if (std::strcmp(window_class, "#32770") == 0)
      watch->stop = std::make_unique<StopWatch>(box, WM_COMMAND, static_cast<WPARAM>(IDOK));
  }
  return CallNextHookEx(watch ? watch->hook : nullptr, code, wparam, lparam);
}

UINT IconFlag(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::kError:
      return MB_ICONERROR;
    case BoxIcon::kExclamation:
      return MB_ICONEXCLAMATION;
    case BoxIcon::kInformation:
      return MB_ICONINFORMATION;
  }
  return MB_ICONERROR;
}

void Win32Ui::MessageBox(std::string_view text, std::string_view caption, BoxIcon icon,
                         bool owned) {
  // Every box is also a trace line, so a run with no one at the screen still says why it
  // stopped.
  std::string line = "MessageBox " + std::string(caption) + ": " + std::string(text) + "\n";
  Trace(line);
  if (!MayAsk() || StopEvent().IsSet()) return;
  HWND owner = owned ? Window() : nullptr;
  BoxWatch watch;
  BoxWatch* outer = box_watch;
  box_watch = &watch;
  watch.hook = SetWindowsHookExA(WH_CBT, WatchBoxActivation, nullptr, GetCurrentThreadId());
  MessageBoxA(owner, std::string(text).c_str(), std::string(caption).c_str(),
              MB_OK | IconFlag(icon));
  if (watch.hook) UnhookWindowsHookEx(watch.hook);
  box_watch = outer;
}

// --- Modal dialogs --------------------------------------------------------------------------

INT_PTR Win32Ui::RunModal(int id, DLGPROC procedure, DialogContext& context) {
  context.ui = this;
  INT_PTR result = DialogBoxParamA(instance_, MAKEINTRESOURCEA(id), Window(), procedure,
                                   reinterpret_cast<LPARAM>(&context));
  context.stop.reset();
  if (!context.shown) {
    TraceF("Dialog %d could not be shown (error %lu)\n", id,
           static_cast<unsigned long>(GetLastError()));
    return context.unanswered;
  }
  return result;
}

// The connection-type chooser: picking a method ends it.
INT_PTR CALLBACK ChooserProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      Attach(dialog, lparam);
      for (const std::string& device : ChooserDevices())
        SendDlgItemMessageA(dialog, IDC_DEVICE_LIST, LB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(device.c_str()));
      ShowWindow(GetDlgItem(dialog, IDC_METHOD_LABEL), SW_HIDE);
      ShowWindow(GetDlgItem(dialog, IDC_METHOD_LIST), SW_HIDE);
      return TRUE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wparam);
      if (id == IDC_DEVICE_LIST && HIWORD(wparam) == LBN_SELCHANGE) {
        SendDlgItemMessageA(dialog, IDC_METHOD_LIST, LB_RESETCONTENT, 0, 0);
        int device =
            static_cast<int>(SendDlgItemMessageA(dialog, IDC_DEVICE_LIST, LB_GETCURSEL, 0, 0));
        std::vector<std::string> methods = ChooserMethods(device);
        for (const std::string& method : methods)
          SendDlgItemMessageA(dialog, IDC_METHOD_LIST, LB_ADDSTRING, 0,
                              reinterpret_cast<LPARAM>(method.c_str()));
        int show = methods.empty() ? SW_HIDE : SW_SHOW;
        ShowWindow(GetDlgItem(dialog, IDC_METHOD_LABEL), show);
        ShowWindow(GetDlgItem(dialog, IDC_METHOD_LIST), show);
      } else if (id == IDC_METHOD_LIST && HIWORD(wparam) == LBN_SELCHANGE) {
        int device =
            static_cast<int>(SendDlgItemMessageA(dialog, IDC_DEVICE_LIST, LB_GETCURSEL, 0, 0));
        int method =
            static_cast<int>(SendDlgItemMessageA(dialog, IDC_METHOD_LIST, LB_GETCURSEL, 0, 0));
        int result = ChooserResult(device, method);
        if (result != kConnectionNone) EndDialog(dialog, result);
      } else if (id == IDC_QUIT || id == IDCANCEL) {
        StopEvent().Set();
        EndDialog(dialog, kConnectionNone);
      }
      return TRUE;
    }
    case WM_CLOSE:
      StopEvent().Set();
      EndDialog(dialog, kConnectionNone);
      return TRUE;
    case kEndMessage:
      EndDialog(dialog, static_cast<INT_PTR>(wparam));
      return TRUE;
    default:
      return FALSE;
  }
}

int Win32Ui::RunConnectionTypeChooser() {
  int preset = options_.preset_connection_type;
  if (preset == kBlackBerryUsb || preset == kBlackBerryBluetooth || preset == kAndroidUsb)
    return preset;
  int result = kConnectionNone;
  if (MayAsk() && !StopEvent().IsSet()) {
    DialogContext context;
    context.unanswered = kConnectionNone;
    result = static_cast<int>(RunModal(IDD_CHOOSER, ChooserProc, context));
  } else {
    Trace(std::string(kChooserCaption) + ": " + kChooserDevicePrompt +
          " No one to ask; answered: " + kChooserQuit + "\n");
  }
  // Quitting the chooser, however it comes about, stops the program.
  if (result == kConnectionNone) StopEvent().Set();
  return result;
}

struct PasswordData {
  std::uint32_t attempts = 0;
  char* text = nullptr;
  std::size_t capacity = 0;
};

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      DialogContext* context = Attach(dialog, lparam);
      auto* data = static_cast<PasswordData*>(context->data);
      SetDlgItemInt(dialog, IDC_ATTEMPTS, data->attempts, FALSE);
      SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
      return FALSE;  // the focus is set
    }
    case WM_COMMAND: {
      DialogContext* context = ContextOf(dialog);
      if (!context) return FALSE;  // from a control, before the dialog's initialisation
      if (LOWORD(wparam) == IDOK) {
        auto* data = static_cast<PasswordData*>(context->data);
        // At most capacity - 1 characters and the NUL; an empty text is an answer.
        SecureZeroMemory(data->text, data->capacity);
        GetDlgItemTextA(dialog, IDC_PASSWORD, data->text, static_cast<int>(data->capacity));
        EndDialog(dialog, 1);
      } else if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, 0);
        StopEvent().Set();
      }
      return TRUE;
    }
    case kEndMessage:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

bool Win32Ui::RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                                std::size_t capacity) {
  if (capacity == 0) return false;
  SecureZeroMemory(text, capacity);
  if (!MayAsk() || StopEvent().IsSet()) {
    Trace(std::string(kPasswordDialogCaption) + ": " + kPasswordAttemptsLabel + " " +
          std::to_string(attempts_remaining) + " No one to ask; answered: Cancel\n");
    return false;
  }
  PasswordData data{attempts_remaining, text, capacity};
  DialogContext context;
  context.unanswered = 0;
  context.data = &data;
  bool answered = RunModal(IDD_PASSWORD, PasswordProc, context) == 1;
  if (!answered) SecureZeroMemory(text, capacity);
  return answered;
}

// A dialog of buttons: the answer is the position of the pressed button's text among the
// dialog's buttons. Closing the window is the Cancel button's command, as in every Windows
// dialog.
struct ChoiceData {
  const ChoiceDialog* dialog = nullptr;
};

INT_PTR CALLBACK ChoiceProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      Attach(dialog, lparam);
      return TRUE;
    case WM_COMMAND: {
      DialogContext* context = ContextOf(dialog);
      if (!context) return FALSE;  // from a control, before the dialog's initialisation
      auto* data = static_cast<ChoiceData*>(context->data);
      HWND button = GetDlgItem(dialog, LOWORD(wparam));
      if (!button) return TRUE;
      std::string text = ButtonText(button);
      const std::vector<std::string>& buttons = data->dialog->buttons;
      for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == text) {
          EndDialog(dialog, static_cast<INT_PTR>(i));
          break;
        }
      }
      return TRUE;
    }
    case kEndMessage:
      EndDialog(dialog, static_cast<INT_PTR>(static_cast<int>(wparam)));
      return TRUE;
    default:
      return FALSE;
  }
}

int Win32Ui::RunChoiceDialog(const ChoiceDialog& dialog) {
  if (!MayAsk() || StopEvent().IsSet()) {
    Trace(dialog.caption + ": " + dialog.text + "\n");
    return dialog.default_answer;
  }
  if (!FindResourceA(instance_, MAKEINTRESOURCEA(dialog.id), MAKEINTRESOURCEA(5))) {
    // A question the resources have no dialog for is shown as a box and closed unanswered.
    MessageBox(dialog.text, dialog.caption, BoxIcon::kInformation, Window() != nullptr);
    return dialog.default_answer;
  }
  ChoiceData data{&dialog};
  DialogContext context;
  context.unanswered = -1;
  context.data = &data;
  return static_cast<int>(RunModal(dialog.id, ChoiceProc, context));
}

// The device picker (dialog 9): the names in list box 1027 as given, not sorted, so that a list
// position is the device's index. Cancel and closing the window are the same answer.
struct PickerData {
  const std::vector<std::string>* names = nullptr;
};

INT_PTR CALLBACK PickerProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      DialogContext* context = Attach(dialog, lparam);
      auto* data = static_cast<PickerData*>(context->data);
      for (const std::string& name : *data->names)
        SendDlgItemMessageA(dialog, IDC_DEVICE_LIST, LB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(name.c_str()));
      return TRUE;
    }
    case WM_COMMAND: {
      if (!ContextOf(dialog)) return FALSE;  // from a control, before the initialisation
      if (LOWORD(wparam) == IDOK) {
        LRESULT selected = SendDlgItemMessageA(dialog, IDC_DEVICE_LIST, LB_GETCURSEL, 0, 0);
        EndDialog(dialog,
                  selected == LB_ERR ? kPickerNothingSelected : static_cast<INT_PTR>(selected));
      } else if (LOWORD(wparam) == IDC_PICKER_CANCEL || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, kPickerCancelled);
      }
      return TRUE;
    }
    case kEndMessage:
      EndDialog(dialog, static_cast<INT_PTR>(static_cast<int>(wparam)));
      return TRUE;
    default:
      return FALSE;
  }
}

int Win32Ui::RunDevicePicker(const std::vector<std::string>& names) {
  if (!MayAsk() || StopEvent().IsSet()) {
    Trace(std::string(kDevicePickerCaption) + ": no one to ask; answered: Cancel\n");
    return kPickerCancelled;
  }
  PickerData data{&names};
  DialogContext context;
  context.unanswered = kPickerCancelled;
  context.data = &data;
  auto answer = static_cast<int>(RunModal(IDD_DEVICE_PICKER, PickerProc, context));
  return context.shown ? answer : kPickerNotShown;
}

// --- The History dialog ---------------------------------------------------------------------

void ShowHistoryTotals(HWND dialog, const HistoryDialog& history) {
  for (const auto& [id, text] : history.TotalsControls()) SetDlgItemTextA(dialog, id, text.c_str());
}

INT_PTR CALLBACK HistoryProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      DialogContext* context = Attach(dialog, lparam);
      auto* history = static_cast<HistoryDialog*>(context->data);
      SYSTEMTIME start = ToSystemTime(history->start());
      SYSTEMTIME end = ToSystemTime(history->end());
      SendDlgItemMessageA(dialog, IDC_START_CALENDAR, MCM_SETCURSEL, 0,
                          reinterpret_cast<LPARAM>(&start));
      SendDlgItemMessageA(dialog, IDC_END_CALENDAR, MCM_SETCURSEL, 0,
                          reinterpret_cast<LPARAM>(&end));
      ShowHistoryTotals(dialog, *history);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      DialogContext* context = ContextOf(dialog);
      if (header->code != MCN_SELCHANGE || !context) return FALSE;
      auto* history = static_cast<HistoryDialog*>(context->data);
      auto* change = reinterpret_cast<NMSELCHANGE*>(lparam);
      if (history->SelectDate(static_cast<ControlId>(header->idFrom),
                              FromSystemTime(change->stSelStart)))
        ShowHistoryTotals(dialog, *history);
      return TRUE;
    }
    case WM_COMMAND: {
      DialogContext* context = ContextOf(dialog);
      if (!context) return FALSE;
      auto* history = static_cast<HistoryDialog*>(context->data);
      if (std::optional<int> result = history->Command(LOWORD(wparam)))
        EndDialog(dialog, *result);
      else if (LOWORD(wparam) == IDCANCEL)
        EndDialog(dialog, history->Close());
      return TRUE;
    }
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    case kEndMessage:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK Win32Ui::HistoryHostProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* context = reinterpret_cast<DialogContext*>(lparam);
    std::lock_guard<std::mutex> hold(context->ui->lock_);
    context->ui->history_ = dialog;
  } else if (message == WM_DESTROY) {
    if (DialogContext* context = ContextOf(dialog)) {
      std::lock_guard<std::mutex> hold(context->ui->lock_);
      context->ui->history_ = nullptr;
    }
  }
  return HistoryProc(dialog, message, wparam, lparam);
}

void Win32Ui::RunHistoryDialog(HWND owner) {
  if (StopEvent().IsSet()) return;
  UsageStore* store = options_.usage_store ? options_.usage_store : TheUsageStore();
  if (!store) return;
  HistoryDialog history(*store, LocalToday());
  DialogContext context;
  context.ui = this;
  context.unanswered = 0;
  context.data = &history;
  DialogBoxParamA(instance_, MAKEINTRESOURCEA(IDD_HISTORY), owner, HistoryHostProc,
                  reinterpret_cast<LPARAM>(&context));
  if (!context.shown)
    TraceF("Dialog %d could not be shown (error %lu)\n", IDD_HISTORY,
           static_cast<unsigned long>(GetLastError()));
  context.stop.reset();
}

// --- The tray icon --------------------------------------------------------------------------

bool Win32Ui::AddTrayIcon() {
  HWND window = Window();
  if (!window) return false;
  NOTIFYICONDATAA icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = kTrayIconId;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kTrayMessage;
  icon.hIcon = LoadIconA(instance_, MAKEINTRESOURCEA(IDI_KAVLEN));
  lstrcpynA(icon.szTip, kProductName, sizeof icon.szTip);
  bool added = Shell_NotifyIconA(NIM_ADD, &icon) != FALSE;
  std::lock_guard<std::mutex> hold(lock_);
  tray_icon_ = added;
  return added;
}

void Win32Ui::DeleteTrayIcon() {
  HWND window;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!tray_icon_) return;
    tray_icon_ = false;
    window = window_;
  }
  NOTIFYICONDATAA icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = kTrayIconId;
  Shell_NotifyIconA(NIM_DELETE, &icon);
}

}  // namespace

std::unique_ptr<UserInterface> CreateWin32Ui(const Win32UiOptions& options) {
  return std::make_unique<Win32Ui>(options);
}

}  // namespace kavlen
