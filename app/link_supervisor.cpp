#include "app/link_supervisor.h"

#include "app/main_window.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

namespace {

bool Call(const std::function<bool()>& step) {
  return step && step();
}

void Pause(const AndroidLinkSteps& steps) {
  if (steps.pause)
    steps.pause(kLinkPauseMs);
  else
    SleepMs(kLinkPauseMs);
}

// The relay step, repeated while ADB stays connected. Returns false when the loop must go to
// Close (KeepRunning cleared), true when the device must be handshaken again.
bool RunRelay(const AndroidLinkSteps& steps) {
  while (Call(steps.adb_connected)) {
    ShowStatus("Connected To Android, Looking for Kavlen.");
    if (Call(steps.open_relay)) {
      LinkDown = false;
      ShowStatus("Kavlened to Android.");
      OpenStartPageOnce();
      if (steps.receive_loop) steps.receive_loop();
      LinkDown = true;
      if (KeepRunning) {
        LinkLost = true;
        ShowStatus("Connection to Kavlen on Android lost, ReConnecting.");
        Pause(steps);
      } else {
        ShowStatus("Connection to Kavlen on Android lost, Shutting Down.");
      }
    } else {
      if (!KeepRunning) return false;
      if (steps.start_shell_relay) {
        Call(steps.start_shell_relay);
      } else if (!Call(steps.probe_and_start)) {
        ShowStatus("Installing Kavlen on Android Device.");
        if (Call(steps.install_app)) Call(steps.start_premium);
      }
      ShowStatus("Please make sure Kavlen is running on your Android");
      Pause(steps);
    }
    if (!KeepRunning) return false;
  }
  return KeepRunning;
}

}  // namespace

void AndroidLinkLoop(const AndroidLinkSteps& steps) {
  ShowStatus("Looking for Android");
  bool connect = KeepRunning;
  while (connect) {
    connect = false;
    // Connect, then the device step and the relay step while the device stays usable.
    if (Call(steps.connect_device) && KeepRunning) {
      for (;;) {
        if (!Call(steps.device_open)) break;
        ShowStatus("Connected To Android, Checking USB Settings.");
        if (!Call(steps.handshake)) {
          if (!KeepRunning) break;
          ShowStatus("Please make sure USB debugging is enabled on your Android");
          Pause(steps);
          if (KeepRunning) continue;
          break;
        }
        if (!KeepRunning) break;
        if (!RunRelay(steps)) break;
      }
    }
    // Close.
    if (!Call(steps.close_device)) {
      if (KeepRunning) {
        ShowMessageBox(kUsbFatalText, "Error");
        KeepRunning = false;
      }
      break;
    }
    if (!KeepRunning) break;
    ShowStatus("Please make sure your Android is connected");
    Pause(steps);
    connect = KeepRunning;
  }
  StopEvent().Set();
}

int LinkSupervisor(ChannelClient* client, const AndroidLinkSteps& android,
                   const OtherLinkSteps& other) {
  switch (ConnectionType.load()) {
    case kBlackBerryUsb:
      return client ? client->Run() : 0;
    case kBlackBerryBluetooth:
      ShowStatus("Start Kavlen on the BlackBerry in Bluetooth mode");
      if (!KeepRunning) return 0;
      for (;;) {
        if (other.run_widcomm_link) other.run_widcomm_link();
        if (other.discover_devices) other.discover_devices();
        if (StopEvent().Wait(500)) return 0;
        if (!KeepRunning) return 0;
      }
    case kAndroidUsb:
      AndroidLinkLoop(android);
      return 0;
    default:
      return 0;
  }
}

}  // namespace kavlen
