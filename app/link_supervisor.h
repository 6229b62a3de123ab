// The link supervisor: the body of the connection thread. It brings the chosen link up and
// keeps it up, shows progress in the status line, and tells the pump through LinkDown whether
// packets may flow. The BlackBerry and Bluetooth links run loops of their own; for Android the
// supervisor is the loop itself.
#pragma once

#include <cstdint>
#include <functional>

#include "process/links.h"

namespace kavlen {

// The Android link's steps, as the supervisor calls them. Each answers true or false; the
// operations show their own error boxes and dialogs.
struct AndroidLinkSteps {
  std::function<bool()> connect_device;   // ConnectAndroidDevice
  std::function<bool()> close_device;     // CloseAndroidDevice
  std::function<bool()> handshake;        // AdbHandshake
  std::function<bool()> open_relay;       // OpenRelayStream
  std::function<bool()> probe_and_start;  // ProbeAndStartApp
  std::function<bool()> install_app;      // InstallApp
  std::function<bool()> start_premium;    // StartPremiumApp
  // Set only by --shell-relay (android/shell_relay.h): run instead of probing, installing and
  // starting the application when the relay stream is refused.
  std::function<bool()> start_shell_relay;  // StartShellRelay
  std::function<void()> receive_loop;       // RelayReceiveLoop
  std::function<bool()> device_open;        // AndroidDeviceOpen
  std::function<bool()> adb_connected;      // AdbConnected
  std::function<void(std::uint32_t ms)> pause;
};

// The other links' entry points.
struct OtherLinkSteps {
  std::function<void()> run_widcomm_link;  // RunWidcommLink
  std::function<void()> discover_devices;  // DiscoverDevices
};

inline constexpr std::uint32_t kLinkPauseMs = 2500;

inline constexpr const char* kUsbFatalText =
    "A Usb communication error occured with your Android device, and Kavlen was unable to "
    "recover, Kavlen will now close.";

// The connection thread's body. Its result is Run's for a BlackBerry USB link, else 0.
int LinkSupervisor(ChannelClient* client, const AndroidLinkSteps& android,
                   const OtherLinkSteps& other);

// The Android loop alone; ends by signalling StopEvent.
void AndroidLinkLoop(const AndroidLinkSteps& steps);

}  // namespace kavlen
