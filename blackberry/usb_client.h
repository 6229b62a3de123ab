// USBClient: the BlackBerry USB link, the program's whole client of the Desktop Manager.
//
// Theory of operation. One USBClient lives for the whole run. The main thread creates it before
// the link supervisor starts and holds the owning reference; the supervisor's thread calls Run,
// which keeps the link up by itself: find a connected BlackBerry, open the channel "VEP_NA" to
// the phone's application, then cut the inbound LinkFrames out of ReceiveBuffer and hand each
// packet to the adapter, until the channel ends; then start over, until the program stops.
//
//   phone application --channel--> ReceiveBuffer --LinkFrame cut--> adapter (WriteOverlapped)
//   pump thread --Write (whole frame, one or two pieces)--> channel --> phone application
//
// The Desktop Manager calls the event sink (ChannelEvents) on threads of its own: new data and
// a closed channel only signal events that Run waits on; a device password request asks the
// user on the calling thread (dialog 102) and answers with the password's digest, which is
// taken through the hashing library's `hashstring` and kept nowhere.
//
// Desktop Manager failures travel as DesktopManagerError to the attempt's one error path,
// which reports them in a box and starts the next attempt; the client's own QuitError ends
// Run. Run's state (waiting, connected at least once, ended) is what start-up waits on.
//
// Shared between threads: the channel reference (Run replaces and releases it, the pump's
// Write and the password challenge use it) is guarded by a lock and copied out before use, so
// a release never pulls a channel from under a write. The reference count is atomic: the
// Desktop Manager adds and drops references from any thread, and the object ends with the last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/event.h"
#include "blackberry/desktop_manager.h"
#include "process/link_frame.h"
#include "process/links.h"

namespace kavlen {

inline constexpr char16_t kChannelName[] = u"VEP_NA";

// Status texts of the link, in the order they can appear.
inline constexpr const char* kTextCheckingForBlackBerry = "Checking for BlackBerry";
inline constexpr const char* kTextBlackBerryNotFound =
    "BlackBerry not found\nPlease connect it to the PC with a USB cable";
inline constexpr const char* kTextFoundBlackBerry = "Found a BlackBerry";
inline constexpr const char* kTextLookingForApplication = "Looking for application on BlackBerry";
inline constexpr const char* kTextStartInUsbMode = "Start Kavlen on the BlackBerry in USB mode";
inline constexpr const char* kTextConnectedToBlackBerry = "Connected to BlackBerry";
inline constexpr const char* kTextQuitting = "Quitting";
inline constexpr const char* kTextPasswordNull = "Password has been set to null.";

inline constexpr const char* kCaptionUsbClientError = "USBClient ERROR";
inline constexpr const char* kTextDesktopManagerMissing =
    "BlackBerry Desktop Manager is missing or the installation has become corrupted. Please "
    "install/re-install the BlackBerry Desktop Manager or the BlackBerry USB and Modem Drivers.";
// The system's text for a null reference, which means the Desktop Manager is not there.
inline constexpr const char* kTextInvalidPointer = "Invalid pointer";

// The attempts remaining of the last device password request; the password dialog shows it.
extern std::atomic<std::uint32_t> ChallengeAttempts;

// Waits of the link, in milliseconds.
inline constexpr std::uint32_t kPhoneCheckMs = 500;
inline constexpr std::uint32_t kChannelRetryMs = 500;
inline constexpr std::uint32_t kChannelClosedWaitMs = 5000;
// Frames shorter than this go to the channel in one write, longer ones in two halves.
inline constexpr std::int32_t kSplitWriteFrom = 1024;

// `hashstring` of the hashing library as start-up bound it; null once shutdown freed it.
using HashStringFunction = const char* (*)(const char*);

// What the client needs of the program around it.
struct UsbClientHooks {
  // The bound `hashstring`; null (or no source) once shutdown freed the hashing library.
  std::function<HashStringFunction()> hash_string;
  // Called each time the link comes up (the start page opens once per run).
  std::function<void()> link_up;
};

// The text ReportError shows for `result`: the system's message, the dispatch error number,
// or the unknown-error text.
std::string ErrorText(const DesktopManager& manager, HResult result);

// Turns the first 40 characters of a hash text into the 20-byte answer; a character that is
// not a hexadecimal digit counts as 0. Reads no further than a NUL.
void HashTextToAnswer(const char* hash_text, std::uint8_t* answer);

class USBClient final : public ChannelEvents {
 public:
  // Starts with one reference, the creator's. `manager` must outlive the client's Run.
  USBClient(DesktopManager& manager, UsbClientHooks hooks);

  // ChannelEvents.
  HResult QueryInterface(const Guid& iid, void** out) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HResult OnPoll() override;
  HResult OnPasswordChallenge(std::uint32_t attempts_remaining, std::uint8_t* answer) override;
  HResult OnDataReady() override;
  HResult OnChannelClosed() override;

  // The link's loop, on the connection thread. 1 after a normal end, 0 when its events could
  // not be created.
  int Run();
  // One whole outbound LinkFrame, from the pump thread. Always true: a frame the channel did
  // not take is lost as a network would lose it.
  bool Write(const std::uint8_t* frame, std::int32_t length);
  // Up to `capacity` inbound bytes into `destination`. False when the channel closed, the
  // program stops, or the read failed (reported). A failure to ask for the pending count is
  // raised to Run.
  bool Read(std::uint8_t* destination, std::uint32_t capacity, std::uint32_t* read);
  void ReportError(DesktopManagerError error);
  // Releases the channel and stops the program (a password request the user cancelled).
  void CloseChannel();
  // Drops the channel reference if one is held; true when one was.
  bool ReleaseChannel();

  int state() const { return state_; }
  std::uint32_t references() const { return references_; }
  std::size_t receive_capacity() const { return receive_.capacity(); }

 private:
  ~USBClient();

  std::shared_ptr<PhoneChannel> Channel();
  void SetChannel(std::shared_ptr<PhoneChannel> channel);
  // One attempt, from creating the device object to the end of the inbound loop.
  void Attempt();
  void InboundLoop();
  // Makes the channel's writes of one try; false when any failed.
  bool TryWrite(const std::uint8_t* frame, std::int32_t length, bool halves);

  DesktopManager& manager_;
  UsbClientHooks hooks_;
  std::atomic<std::uint32_t> references_{1};

  std::mutex channel_lock_;
  std::shared_ptr<PhoneChannel> channel_;  // guarded by channel_lock_

  // Made by Run and closed only at its end; the sink signals them meanwhile, from the Desktop
  // Manager's threads, so the sink takes events_lock_ and signals only while they exist.
  std::mutex events_lock_;
  std::shared_ptr<Event> data_event_;    // auto-reset; written under events_lock_
  std::shared_ptr<Event> closed_event_;  // manual-reset; written under events_lock_
  std::atomic<int> state_{ChannelClient::kWaiting};

  LinkFrameReassembler receive_;  // ReceiveBuffer
};

// The channel client the program owns: its destruction drops the creator's reference, and the
// client lives on while the Desktop Manager still holds one.
std::unique_ptr<ChannelClient> CreateUsbClient(DesktopManager& manager, UsbClientHooks hooks);

}  // namespace kavlen
