// The link supervisor: the program's link for the connection type the user chose, whose thread
// brings the link up and keeps it up, shows progress in the status line, and tells the pump
// through LinkDown whether packets may flow (process/link.h has the life cycle every link
// shares). The BlackBerry and Bluetooth links run loops of their own (blackberry/usb_client.h,
// bluetooth/bluetooth_link.h); for Android the supervisor's loop is the link itself, with the
// relay (android/relay/) as its receive loop and its pump side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "process/link.h"

namespace kavlen {

// The Android relay's answer for one packet: nothing to count, or a count with length L.
using RelayOutbound = std::function<std::optional<std::uint32_t>(std::uint8_t*, std::uint32_t)>;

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

  // The relay's pump side and its state (the connection table), which lives while the pump
  // runs.
  RelayOutbound relay_outbound;        // RelayOutboundPacket
  std::function<void()> relay_idle;    // RelayOutboundIdle
  std::function<bool()> open_store;    // OpenRelayState
  std::function<void()> close_store;   // CloseRelayState
  std::function<void()> join_workers;  // the delivery workers, once the loop has ended
};

inline constexpr std::uint32_t kLinkPauseMs = 2500;

inline constexpr const char* kUsbFatalText =
    "A Usb communication error occured with your Android device, and Kavlen was unable to "
    "recover, Kavlen will now close.";

// The Android loop alone; runs while KeepRunning is set and StopEvent is not signalled, and
// ends by signalling StopEvent.
void AndroidLinkLoop(const AndroidLinkSteps& steps);

// The Android link: the loop on the link's thread, the relay on the pump's. It counts as up
// once LinkDown was clear at five polls in a row.
class AndroidLink final : public Link {
 public:
  explicit AndroidLink(AndroidLinkSteps steps);
  ~AndroidLink() override;

  int Run() override;
  LinkUp Poll() override;
  LinkFace Face() const override;
  SendOutcome Send(std::uint8_t* frame, std::uint32_t count) override;
  void Idle() override;
  bool PumpStarting() override;
  void PumpEnded() override;

 protected:
  void JoinWorkers() override;

 private:
  AndroidLinkSteps steps_;
  int clear_polls_ = 0;  // start-up's thread only
};

// How the program makes each kind of link.
struct LinkMakers {
  std::function<std::unique_ptr<Link>()> blackberry_usb;
  std::function<std::unique_ptr<Link>()> bluetooth;
  std::function<std::unique_ptr<Link>()> android;
};

// The link for a ConnectionType; none for any other value.
std::unique_ptr<Link> LinkFor(int connection_type, const LinkMakers& makers);

}  // namespace kavlen
