// Finding, opening and closing the one Android device of the run, and the transfers on it.
//
// The device is reached either on USB (the first device with an ADB interface) or, when
// AndroidDeviceAddress names one, over TCP with the same ADB framing. Before a USB device is
// looked for, a running adb server is ended, because it would hold the device. The user
// learns what went wrong from the help dialogs 130 and 131 and from error boxes; the link
// supervisor only sees true or false and retries after its pause.
#include "android/adb/android_device.h"

#include <cstdio>
#include <limits>

#include "android/adb/android_platform.h"
#include "base/event.h"
#include "base/platform.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

AndroidDeviceRecord AndroidDevice;
std::atomic<bool> AndroidDeviceOpen{false};
std::atomic<bool> AdbConnected{false};
std::atomic<std::int32_t> AdbKillAttempts{1};
std::string AndroidDeviceAddress;
std::string AndroidFilesFolder;

namespace {

constexpr char kAdbNotEnded[] =
    "Failed to terminate the adb process running in background, try closing all other Android "
    "related programs, then click Ok.";
constexpr char kAdbListFailed[] =
    "Failed shutdown ADB if it is running in the background Kavlen may have issues connecting";
constexpr char kAdbFound[] = "Found ADB running in background, please wait...";
constexpr char kDriverCheckFailed[] = "Unexpected Error while looking for Android device driver";
constexpr char kDeviceListFailed[] =
    "Unknown error encountered while looking for connected Android";
constexpr char kNoHandle[] = "Failed to get a handle on the Android device";
constexpr char kHelpPage[] = "AndroidDrivers.htm";

constexpr std::int32_t kMaxAdbKillAttempts = 3;
constexpr std::uint32_t kAdbKillPauseMs = 1000;
// A device list that keeps failing is asked for again this often, then the device counts
// as not found, so that the user reaches the help dialog instead of an endless row of boxes.
constexpr int kDeviceListAttempts = 3;
// How long a TCP device may take to accept the connection.
constexpr std::uint32_t kTcpConnectTimeoutMs = 5000;

constexpr int kButtonGetHelp = 0;
constexpr int kButtonExitKavlen = 2;

std::atomic<AndroidPauseFunction> pause_function{nullptr};

void TransferFailed() {
  AndroidDeviceOpen = false;
  AdbConnected = false;
}

// The platform's "is there any way to drive an Android device" check. Dialog 130 tells the
// user how to install the driver when there is none.
bool IsAndroidDriverInstalled() {
  SystemError error = 0;
  switch (CurrentAndroidPlatform().CheckUsbDriver(&error)) {
    case UsbDriverState::kInstalled:
      return true;
    case UsbDriverState::kMissing:
      AndroidHelpDialog(kDriverMissingDialog);
      return false;
    case UsbDriverState::kError:
      break;
  }
  ShowAndroidError(kDriverCheckFailed, error);
  return false;
}

bool FindAndroidDevicePath(std::string* path) {
  if (!IsAndroidDriverInstalled()) return false;
  for (int attempt = 1;; ++attempt) {
    SystemError error = 0;
    switch (CurrentAndroidPlatform().FindFirstUsbDevice(path, &error)) {
      case UsbSearchResult::kFound:
        return true;
      case UsbSearchResult::kNone:
        return false;
      case UsbSearchResult::kError:
        break;
    }
    ShowAndroidError(kDeviceListFailed, error);
    if (attempt >= kDeviceListAttempts || !KeepRunning) return false;
  }
}

std::unique_ptr<AndroidTransport> OpenTcpAndroidDevice() {
  std::string host;
  std::uint16_t port = 0;
  std::unique_ptr<AndroidTransport> transport;
  if (ParseAndroidDeviceAddress(AndroidDeviceAddress, &host, &port)) {
    SystemError error = 0;
    transport = CurrentAndroidPlatform().OpenTcpDevice(host, port, kTcpConnectTimeoutMs, &error);
  }
  // A device that does not answer on its address is, to the user, a device not found.
  if (!transport) AndroidHelpDialog(kDeviceNotFoundDialog);
  return transport;
}

std::unique_ptr<AndroidTransport> OpenUsbAndroidDevice() {
  std::string path;
  if (!FindAndroidDevicePath(&path)) {
    AndroidHelpDialog(kDeviceNotFoundDialog);
    return nullptr;
  }
  std::unique_ptr<AndroidTransport> transport;
  SystemError error = 0;
  switch (CurrentAndroidPlatform().OpenUsbDevice(path, &transport, &error)) {
    case UsbOpenResult::kOpened:
      return transport;
    case UsbOpenResult::kNoHandle:
      ShowAndroidError(kNoHandle, error);
      return nullptr;
    case UsbOpenResult::kNoInterface:
      return nullptr;
  }
  return nullptr;
}

// Finds the device and opens it; AndroidDeviceOpen says whether it is open.
bool OpenAndroidDevice() {
  std::unique_ptr<AndroidTransport> transport =
      AndroidDeviceAddress.empty() ? OpenUsbAndroidDevice() : OpenTcpAndroidDevice();
  if (!transport) {
    AndroidDeviceOpen = false;
    return false;
  }
  std::unique_ptr<AndroidTransport> stale;
  {
    std::lock_guard<std::mutex> hold(AndroidDevice.AdbWriteLock);
    stale = std::move(AndroidDevice.transport);
    AndroidDevice.transport = std::move(transport);
  }
  if (stale) stale->Close();
  AndroidDeviceOpen = true;
  return true;
}

// Ends every adb server by its process id.
void EndAdbProcesses() {
  std::vector<ProcessEntry> processes;
  SystemError error = 0;
  if (!CurrentAndroidPlatform().ListProcesses(&processes, &error)) return;
  for (const ProcessEntry& process : processes)
    if (IsAdbProcessName(process.name)) CurrentAndroidPlatform().EndProcess(process.id);
}

struct HelpDialogText {
  int id;
  const char* title;
  const char* text;
};

constexpr HelpDialogText kHelpDialogs[] = {
    {kDriverMissingDialog, "Android device driver not installed.",
     "Android Device driver not installed.\n"
     "For assistance in installing the driver, please click \"Get Help\"."},
    {kDeviceNotFoundDialog, "Android device not found.",
     "Android Device not found:\n"
     "Make sure your Android is connected to your PC with a USB cable.\n"
     "Make sure USB Debugging is enabled on your phone under:\n"
     "Settings -> Applications -> Development\n"
     "If you have a new phone, you may need to install a new driver.\n"
     "For further assistance, please click \"Get Help\"."},
};

}  // namespace

bool UsbWrite(const std::uint8_t* data, std::uint32_t length) {
  AndroidTransport* transport = AndroidDevice.transport.get();
  if (!transport || !transport->Write(data, length)) {
    TransferFailed();
    return false;
  }
  AndroidDevice.bytes_written = length;
  return true;
}

bool UsbWriteMessage(const std::uint8_t* header, std::uint32_t header_length,
                     const std::uint8_t* payload, std::uint32_t payload_length) {
  AndroidTransport* transport = AndroidDevice.transport.get();
  if (!transport || !transport->WriteMessage(header, header_length, payload, payload_length)) {
    TransferFailed();
    return false;
  }
  AndroidDevice.bytes_written = payload_length ? payload_length : header_length;
  return true;
}

bool UsbRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  *count = 0;
  AndroidTransport* transport = AndroidDevice.transport.get();
  if (!transport) {
    TransferFailed();
    return false;
  }
  if (!transport->Read(buffer, length, count)) {
    // A time-out is not a failure of the device: the transport reports it as a short read.
    TransferFailed();
    return false;
  }
  AndroidDevice.bytes_read = *count;
  return true;
}

std::uint32_t AdbTransferTimeoutMs(std::uint32_t length) {
  std::uint64_t ms = 10ull * length + 500;
  return ms > std::numeric_limits<std::uint32_t>::max() - 1
             ? std::numeric_limits<std::uint32_t>::max() - 1
             : static_cast<std::uint32_t>(ms);
}

bool NeedsZeroLengthPacket(std::uint32_t length, std::uint16_t max_packet) {
  return max_packet != 0 && length != 0 && length % max_packet == 0;
}

bool ParseAndroidDeviceAddress(std::string_view text, std::string* host, std::uint16_t* port) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets, or its port would be ambiguous
  }
  if (name.empty() || digits.empty() || digits.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *host = std::string(name);
  *port = static_cast<std::uint16_t>(value);
  return true;
}

std::string AndroidFilePath(std::string_view name) {
  std::string folder = AndroidFilesFolder.empty() ? ProgramFolder() : AndroidFilesFolder;
  folder += PathSeparator();
  folder += name;
  return folder;
}

bool IsAdbProcessName(std::string_view name) {
  // Windows lists the server as "adb.exe"; other systems list the bare executable name.
  // Only that exact name counts there, so that "adbd" or "adb-helper" are left alone.
  return name == "adb" || name.substr(0, 7) == "adb.exe";
}

bool IsAdbRunning() {
  std::vector<ProcessEntry> processes;
  SystemError error = 0;
  if (!CurrentAndroidPlatform().ListProcesses(&processes, &error)) {
    ShowAndroidError(kAdbListFailed, error);
    return false;
  }
  for (const ProcessEntry& process : processes)
    if (IsAdbProcessName(process.name)) return true;
  return false;
}

bool StopRunningAdb() {
  if (!IsAdbRunning()) return true;
  for (;;) {
    ShowStatus(kAdbFound);
    if (AdbKillAttempts > kMaxAdbKillAttempts) return false;
    EndAdbProcesses();
    AndroidPause(kAdbKillPauseMs);
    ++AdbKillAttempts;
    if (!IsAdbRunning()) return true;
  }
}

bool ConnectAndroidDevice() {
  // An adb server holds a USB device for itself. A device on TCP takes several connections,
  // so a server that may be talking to it too is left alone.
  if (AndroidDeviceAddress.empty() && !StopRunningAdb()) {
    ShowMessageBox(kAdbNotEnded, "Error", BoxIcon::kExclamation);
    AdbKillAttempts = 1;
    return false;
  }
  AdbConnected = false;
  if (!OpenAndroidDevice()) return false;
  AndroidDevice.LocalId = 0;
  AndroidDevice.RemoteId = 0;
  return true;
}

bool CloseAndroidDevice() {
  std::unique_ptr<AndroidTransport> transport;
  {
    // Writers hold the lock for a whole message, so none is inside the transport now.
    std::lock_guard<std::mutex> hold(AndroidDevice.AdbWriteLock);
    transport = std::move(AndroidDevice.transport);
  }
  AndroidDeviceOpen = false;
  AdbConnected = false;
  return !transport || transport->Close();
}

void ShowAndroidError(std::string_view text, std::int64_t code) {
  char number[24];
  std::snprintf(number, sizeof number, "%lld", static_cast<long long>(code));
  std::string message(text);
  message += ", Error Code: ";
  message += number;
  message += ", please close Kavlen and contact support.";
  ShowMessageBox(message, "Error", BoxIcon::kError);
}

void AndroidHelpDialog(int id) {
  ChoiceDialog dialog;
  dialog.id = id;
  for (const HelpDialogText& entry : kHelpDialogs) {
    if (entry.id != id) continue;
    dialog.caption = entry.title;
    dialog.text = entry.text;
  }
  dialog.buttons = {"Get Help", "Try Again", "Exit Kavlen"};
  // With no one to ask, the dialog just closes: "Get Help" would only reopen it, and the
  // supervisor looks for the device again after its pause.
  dialog.default_answer = -1;
  UserInterface* window = MainWindowHandle.load();
  UserInterface* ui = window ? window : Ui();
  if (!ui) return;
  for (;;) {
    int answer = ui->RunChoiceDialog(dialog);
    if (answer == kButtonGetHelp) {
      OpenDocument(AndroidFilePath(kHelpPage));  // the dialog stays open
      continue;
    }
    // "Try Again" only ends the dialog: the supervisor retries after its pause. A dialog
    // closed without a button does the same.
    if (answer == kButtonExitKavlen) StopEvent().Set();
    return;
  }
}

void SetAndroidPause(AndroidPauseFunction pause) {
  pause_function = pause;
}

void AndroidPause(std::uint32_t ms) {
  AndroidPauseFunction pause = pause_function.load();
  if (pause)
    pause(ms);
  else
    SleepMs(ms);
}

void ResetAndroidDevice() {
  CloseAndroidDevice();
  AndroidDevice.LocalId = 0;
  AndroidDevice.RemoteId = 0;
  AndroidDevice.bytes_written = 0;
  AndroidDevice.bytes_read = 0;
  AndroidDeviceOpen = false;
  AdbConnected = false;
  AdbKillAttempts = 1;
}

}  // namespace kavlen
