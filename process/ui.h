// The user-interface port. The core speaks in the main window's own terms (control numbers,
// bitmap numbers, dialog texts); each front-end (Win32 dialogs, the terminal) draws them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavlen {

using ControlId = int;
using BitmapId = int;

// Main dialog, resource 115.
inline constexpr ControlId kControlBanner = 1013;
inline constexpr ControlId kControlPhoneIcon = 1015;
inline constexpr ControlId kControlConnectionIcon = 1014;
inline constexpr ControlId kControlPhoneType = 1026;
inline constexpr ControlId kControlConnectionText = 1050;
inline constexpr ControlId kControlPacketsSent = 1002;
inline constexpr ControlId kControlPacketsReceived = 1003;
inline constexpr ControlId kControlDataSent = 1004;
inline constexpr ControlId kControlDataReceived = 1005;
inline constexpr ControlId kControlStatus = 1006;
inline constexpr ControlId kButtonHistory = 1016;
inline constexpr ControlId kButtonTellFriends = 1017;
inline constexpr ControlId kButtonExit = 1018;
inline constexpr ControlId kControlVersion = 1045;

inline constexpr BitmapId kBitmapBanner = 109;
inline constexpr BitmapId kBitmapPhone = 110;
inline constexpr BitmapId kBitmapNoConnection = 111;
inline constexpr BitmapId kBitmapBluetooth = 112;
inline constexpr BitmapId kBitmapUsb = 114;

inline constexpr int kMainDialog = 115;
inline constexpr int kHistoryDialog = 119;
inline constexpr int kChooserDialog = 57665;

// Dialog 102: the device password a BlackBerry asks for.
inline constexpr int kPasswordDialog = 102;
inline constexpr const char* kPasswordDialogCaption = "Kavlen - Enter Password";
inline constexpr const char* kPasswordAttemptsLabel = "Attempts Remaining:";
inline constexpr const char* kPasswordLabel = "Device Password:";
inline constexpr ControlId kControlPassword = 1007;  // masked edit
inline constexpr ControlId kControlAttempts = 1008;
// The typed text's buffer: at most 1023 characters and the terminating NUL.
inline constexpr std::size_t kPasswordCapacity = 1024;

// Dialog 9, "Bluetooth Devices": the devices of an inquiry in list box 1027, in the links'
// order (not sorted, so a position is the device's index), with OK (1) and Cancel (1046).
inline constexpr int kDevicePickerDialog = 9;
inline constexpr const char* kDevicePickerCaption = "Bluetooth Devices";
inline constexpr ControlId kControlDeviceList = 1027;
inline constexpr ControlId kButtonPickerCancel = 1046;
// How the picker ended, besides a list position picked with OK.
inline constexpr int kPickerNothingSelected = -1;  // OK with nothing selected
inline constexpr int kPickerCancelled = -2;        // Cancel, or the dialog was closed
inline constexpr int kPickerNotShown = -3;         // no front-end could show it

enum class BoxIcon { kError, kExclamation, kInformation };

// A modal dialog with a text and a row of buttons; the answer is the button's index, or -1
// when the dialog was closed without one.
struct ChoiceDialog {
  int id = 0;
  std::string caption;
  std::string text;
  std::vector<std::string> buttons;
  // The answer a front-end with no one to ask gives at once (a button's index, or -1).
  int default_answer = -1;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Starts the UiThread, which runs the main dialog until EndMainDialog or the user closes
  // it. The dialog publishes itself in MainWindowHandle when it is initialised.
  virtual bool StartUiThread() = 0;
  virtual void EndMainDialog(int result) = 0;

  // Control texts, set from any thread.
  virtual void SetText(ControlId id, std::string_view text) = 0;
  virtual void SetNumber(ControlId id, unsigned value) = 0;
  virtual void SetImage(ControlId id, BitmapId bitmap) = 0;
  virtual void EnableControl(ControlId id, bool enabled) = 0;

  // A modal message box. `owned` says whether the main window owns it.
  virtual void MessageBox(std::string_view text, std::string_view caption, BoxIcon icon,
                          bool owned) = 0;
  virtual int RunChoiceDialog(const ChoiceDialog& dialog) = 0;

  // The connection-type chooser, modal on the calling thread. Returns the ConnectionType.
  virtual int RunConnectionTypeChooser() = 0;

  // The password dialog, modal on the calling thread: shows `attempts_remaining` and asks for
  // the device password without showing it. OK: true, with the typed text in `text` (at most
  // capacity - 1 characters and a NUL; an empty text is an answer). Cancel or close: false.
  // The front-end keeps no copy of the text and neither shows nor logs it.
  virtual bool RunPasswordDialog(std::uint32_t attempts_remaining, char* text,
                                 std::size_t capacity) = 0;

  // The device picker (dialog 9), modal on the calling thread, showing `names` as they
  // stand. A list position picked with OK, kPickerNothingSelected or kPickerCancelled.
  virtual int RunDevicePicker(const std::vector<std::string>& names) = 0;

  virtual bool AddTrayIcon() = 0;
  virtual void DeleteTrayIcon() = 0;
};

// The front-end of this run; set once by the entry point before start-up.
UserInterface* Ui();
void SetUserInterface(UserInterface* ui);

// Non-null while the main dialog exists: everyone who shows status goes through it.
extern std::atomic<UserInterface*> MainWindowHandle;

// Control updates on the main window; nothing happens while there is no main window.
void SetControlText(ControlId id, std::string_view text);
void SetControlNumber(ControlId id, unsigned value);
void SetControlImage(ControlId id, BitmapId bitmap);
void ShowStatus(std::string_view text);

// The password dialog, owned by the main window; false (cancelled) with no front-end.
bool RunPasswordDialog(std::uint32_t attempts_remaining, char* text, std::size_t capacity);

// The device picker, owned by the main window; kPickerNotShown with no front-end.
int RunDevicePicker(const std::vector<std::string>& names);

// Message box with the main window as owner when it exists.
void ShowMessageBox(std::string_view text, std::string_view caption,
                    BoxIcon icon = BoxIcon::kError);

}  // namespace kavlen
