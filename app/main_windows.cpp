// Kavlen.exe, the Windows program: puts the Windows platform pieces and the Windows
// front-end together and runs the program's main thread. The program takes no command line.
//
// KAVLEN_UNATTENDED=1 in the environment runs it with no one at the screen (the checks under
// Wine): message boxes are traced on standard output instead of waiting for a click, and
// every question gets its unanswered result at once.
#include <windows.h>
// The front-end port has an operation of that name, which windows.h makes a macro of.
#undef MessageBox

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/host_service.h"
#include "android/adb.h"
#include "android/android_device.h"
#include "android/connection_store.h"
#include "android/delivery_worker.h"
#include "android/inbound_relay.h"
#include "android/outbound_relay.h"
#include "android/provisioning.h"
#include "app/crash.h"
#include "app/link_stubs.h"
#include "app/link_supervisor.h"
#include "app/main_window.h"
#include "app/program.h"
#include "app/usage_store.h"
#include "blackberry/desktop_manager.h"
#include "blackberry/usb_client.h"
#include "process/state.h"

// Opened by static initialisation, before WinMain runs, and closed at exit.
static kavlen::ProcessUsageStore process_usage_store;

namespace {

bool Unattended() {
  const char* value = std::getenv("KAVLEN_UNATTENDED");
  return value && std::strcmp(value, "1") == 0;
}

// A plain front-end: a main window with the status line, message boxes, and the connection
// type asked in a message box.
class PlainFrontEnd : public kavlen::UserInterface {
 public:
  PlainFrontEnd(HINSTANCE instance, bool unattended)
      : instance_(instance), unattended_(unattended) {}

  bool StartUiThread() override {
    std::thread([this] { Run(); }).detach();
    return true;
  }
  void EndMainDialog(int) override {
    if (HWND w = window_) PostMessageA(w, WM_CLOSE, 0, 0);
  }
  void SetText(kavlen::ControlId id, std::string_view text) override {
    if (id != kavlen::kControlStatus) return;
    std::string copy(text);
    if (HWND s = status_) SetWindowTextA(s, copy.c_str());
    if (unattended_) std::printf("Status: %s\n", copy.c_str());
    std::fflush(stdout);
  }
  void SetNumber(kavlen::ControlId, unsigned) override {}
  void SetImage(kavlen::ControlId, kavlen::BitmapId) override {}
  void EnableControl(kavlen::ControlId, bool) override {}
  void MessageBox(std::string_view text, std::string_view caption, kavlen::BoxIcon icon,
                  bool owned) override {
    std::string t(text), c(caption);
    if (unattended_) {
      std::printf("MessageBox %s: %s\n", c.c_str(), t.c_str());
      std::fflush(stdout);
      return;
    }
    UINT type = icon == kavlen::BoxIcon::kError         ? MB_ICONERROR
                : icon == kavlen::BoxIcon::kExclamation ? MB_ICONEXCLAMATION
                                                        : MB_ICONINFORMATION;
    ::MessageBoxA(owned ? window_.load() : nullptr, t.c_str(), c.c_str(), type);
  }
  int RunChoiceDialog(const kavlen::ChoiceDialog& dialog) override { return dialog.default_answer; }
  int RunConnectionTypeChooser() override {
    if (unattended_) return kavlen::kConnectionNone;
    int answer = ::MessageBoxA(window_, "Yes: Android over USB\nNo: BlackBerry over USB", "Kavlen",
                               MB_YESNOCANCEL | MB_ICONQUESTION);
    return answer == IDYES  ? kavlen::kAndroidUsb
           : answer == IDNO ? kavlen::kBlackBerryUsb
                            : kavlen::kConnectionNone;
  }
  bool RunPasswordDialog(std::uint32_t, char*, std::size_t) override { return false; }
  bool AddTrayIcon() override { return true; }
  void DeleteTrayIcon() override {}

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) {
      DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcA(window, message, w, l);
  }

  void Run() {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = Procedure;
    window_class.hInstance = instance_;
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = "KavlenMain";
    RegisterClassA(&window_class);
    HWND window =
        CreateWindowA("KavlenMain", "Kavlen", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                      CW_USEDEFAULT, 420, 160, nullptr, nullptr, instance_, nullptr);
    if (!window) return;
    status_ = CreateWindowA("STATIC", "", WS_CHILD | WS_VISIBLE, 12, 40, 380, 20, window, nullptr,
                            instance_, nullptr);
    window_ = window;
    kavlen::MainWindowHandle = this;
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    kavlen::MainWindowHandle = nullptr;
    status_ = nullptr;
    window_ = nullptr;
  }

  HINSTANCE instance_;
  bool unattended_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<HWND> status_{nullptr};
};

std::unique_ptr<kavlen::UserInterface> CreateWindowsFrontEnd(HINSTANCE instance, bool unattended) {
  return std::make_unique<PlainFrontEnd>(instance, unattended);
}

kavlen::AndroidLinkSteps AndroidSteps() {
  kavlen::AndroidLinkSteps steps;
  steps.connect_device = kavlen::ConnectAndroidDevice;
  steps.close_device = kavlen::CloseAndroidDevice;
  steps.handshake = kavlen::AdbHandshake;
  steps.open_relay = kavlen::OpenRelayStream;
  steps.probe_and_start = kavlen::ProbeAndStartApp;
  steps.install_app = kavlen::InstallApp;
  steps.start_premium = kavlen::StartPremiumApp;
  steps.receive_loop = kavlen::RelayReceiveLoop;
  steps.device_open = [] { return kavlen::AndroidDeviceOpen.load(); };
  steps.adb_connected = [] { return kavlen::AdbConnected.load(); };
  return steps;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::unique_ptr<kavlen::UserInterface> ui = CreateWindowsFrontEnd(instance, Unattended());
  kavlen::SetUserInterface(ui.get());

  kavlen::ProgramEnvironment env;
  env.usage_store_opened = [] {
    kavlen::UsageStore* store = kavlen::TheUsageStore();
    return store && store->opened();
  };
  env.record_usage = [](double in, double out, std::uint32_t packets_in,
                        std::uint32_t packets_out) {
    kavlen::UsageStore* store = kavlen::TheUsageStore();
    return store && store->RecordUsage(in, out, packets_in, packets_out);
  };
  env.install_crash_handler = [] { kavlen::InstallCrashHandler(5000); };
  env.install_host_service = [] { kavlen::InstallHostService(); };
  env.send_host_service_control = [](int code) {
    kavlen::SendHostServiceControl(static_cast<std::uint32_t>(code));
  };
  env.open_adapter = [](int* error) {
    return kavlen::OpenAdapterDevice(kavlen::kAdapterDefaultName, error);
  };
  std::unique_ptr<kavlen::DesktopManager> desktop_manager = kavlen::CreateDesktopManager({});
  env.create_channel_client = [&desktop_manager] {
    kavlen::UsbClientHooks hooks;
    hooks.hash_string = [] { return kavlen::HashString.load(); };
    hooks.link_up = kavlen::OpenStartPageOnce;
    return kavlen::CreateUsbClient(*desktop_manager, std::move(hooks));
  };
  kavlen::AndroidLinkSteps android = AndroidSteps();
  kavlen::OtherLinkSteps other{kavlen::RunWidcommLink, kavlen::DiscoverDevices};
  env.link_supervisor = [&android, &other](kavlen::ChannelClient* client) {
    return kavlen::LinkSupervisor(client, android, other);
  };
  env.join_link_workers = kavlen::JoinDeliveryWorkers;
  env.open_connection_state_store = kavlen::OpenConnectionStateStore;
  env.close_connection_state_store = kavlen::CloseConnectionStateStore;
  env.relay_outbound = kavlen::RelayOutboundPacket;

  int code = kavlen::RunProgram(env);
  if (code != 0) {
    // A start-up failure. The link supervisor, if it was started, is not waited for and may
    // still reach the front-end, so nothing is destroyed under it: the process ends here.
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
  }
  kavlen::SetUserInterface(nullptr);
  ui.reset();
  return code;
}
