#include "app/link_supervisor.h"

#include "app/main_window.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

namespace {

bool Call(const std::function<bool()>& step) {
  return step && step();
}

// The loop goes on while KeepRunning is set and StopEvent is not signalled: closing the window
// and "Exit Kavlen" only signal StopEvent, and the loop must not outlive them (while the link
// is down the main thread may be waiting for it).
bool Running() {
  return LinkRunning();
}

// The pause between attempts, ended early by StopEvent.
void Pause(const AndroidLinkSteps& steps) {
  if (steps.pause)
    steps.pause(kLinkPauseMs);
  else
    StopEvent().Wait(kLinkPauseMs);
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
      if (Running()) {
        LinkLost = true;
        ShowStatus("Connection to Kavlen on Android lost, ReConnecting.");
        Pause(steps);
      } else {
        ShowStatus("Connection to Kavlen on Android lost, Shutting Down.");
      }
    } else {
      if (!Running()) return false;
      if (steps.start_shell_relay) {
        Call(steps.start_shell_relay);
      } else if (!Call(steps.probe_and_start)) {
        ShowStatus("Installing Kavlen on Android Device.");
        if (Call(steps.install_app)) Call(steps.start_premium);
      }
      ShowStatus("Please make sure Kavlen is running on your Android");
      Pause(steps);
    }
    if (!Running()) return false;
  }
  return Running();
}

}  // namespace

void AndroidLinkLoop(const AndroidLinkSteps& steps) {
  ShowStatus("Looking for Android");
  bool connect = Running();
  while (connect) {
    connect = false;
    // Connect, then the device step and the relay step while the device stays usable.
    if (Call(steps.connect_device) && Running()) {
      for (;;) {
        if (!Call(steps.device_open)) break;
        ShowStatus("Connected To Android, Checking USB Settings.");
        if (!Call(steps.handshake)) {
          if (!Running()) break;
          ShowStatus("Please make sure USB debugging is enabled on your Android");
          Pause(steps);
          if (Running()) continue;
          break;
        }
        if (!Running()) break;
        if (!RunRelay(steps)) break;
      }
    }
    // Close.
    if (!Call(steps.close_device)) {
      if (Running()) {
        ShowMessageBox(kUsbFatalText, "Error");
        KeepRunning = false;
      }
      break;
    }
    if (!Running()) break;
    ShowStatus("Please make sure your Android is connected");
    Pause(steps);
    connect = Running();
  }
  StopEvent().Set();
}

AndroidLink::AndroidLink(AndroidLinkSteps steps) : steps_(std::move(steps)) {}

AndroidLink::~AndroidLink() {
  Join();
}

int AndroidLink::Run() {
  AndroidLinkLoop(steps_);
  return 0;
}

LinkUp AndroidLink::Poll() {
  // The relay must have been up at five polls in a row.
  clear_polls_ = LinkDown ? 0 : clear_polls_ + 1;
  return clear_polls_ >= 5 ? LinkUp::kUp : LinkUp::kWaiting;
}

LinkFace AndroidLink::Face() const {
  LinkFace face;
  face.icon = kBitmapUsb;
  face.connection_text = "USB";
  face.phone_type = "Android";
  face.connected_status = "Connected to Android";
  return face;
}

SendOutcome AndroidLink::Send(std::uint8_t* frame, std::uint32_t count) {
  if (!steps_.relay_outbound) return SendOutcome::NotSent();
  // The relay answers the host at once and sends only payloads: it says what is counted.
  std::optional<std::uint32_t> counted = steps_.relay_outbound(frame + kLinkFrameHeader, count);
  if (!counted) return SendOutcome::NotSent();
  return SendOutcome::Sent(*counted + kLinkFrameHeader);
}

void AndroidLink::Idle() {
  if (steps_.relay_idle) steps_.relay_idle();
}

bool AndroidLink::PumpStarting() {
  return !steps_.open_store || steps_.open_store();
}

void AndroidLink::PumpEnded() {
  if (steps_.close_store) steps_.close_store();
}

void AndroidLink::JoinWorkers() {
  if (steps_.join_workers) steps_.join_workers();
}

std::unique_ptr<Link> LinkFor(int connection_type, const LinkMakers& makers) {
  const std::function<std::unique_ptr<Link>()>* make = nullptr;
  switch (connection_type) {
    case kBlackBerryUsb:
      make = &makers.blackberry_usb;
      break;
    case kBlackBerryBluetooth:
      make = &makers.bluetooth;
      break;
    case kAndroidUsb:
      make = &makers.android;
      break;
    default:
      return nullptr;
  }
  return *make ? (*make)() : nullptr;
}

}  // namespace kavlen
