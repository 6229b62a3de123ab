// USBClient: the BlackBerry USB link, the program's whole client of the Desktop Manager.
//
// Theory of operation. One USBClient lives for the whole run, inside the program's Link for
// this connection type (CreateUsbLink), which holds the creator's reference; the link's thread
// calls Run, which keeps the link up by itself: find a connected BlackBerry, open the channel
// "VEP_NA" to the phone's application, then cut the inbound LinkFrames (FrameReader) and hand
// each packet to the adapter, until the channel ends; then start over, until the program stops.
//
//   phone application --channel--> FrameReader --LinkFrame cut--> adapter (WriteOverlapped)
//   pump thread --Send: the slot's channel (whole frame, one or two pieces)--> phone application
//
// Each open channel is a ChannelConnection with an event sink of its own: the Desktop Manager
// reports new data and the channel's close to that sink, whose events only that channel's
// inbound loop waits on, so a close notice that comes late (the channel's last reference may
// go on the pump's thread, after the attempt has ended) can never end the next channel. A
// device password request that comes through a channel's sink is the client's: it asks the
// user on the calling thread (dialog 102) and answers with the password's digest, which is
// taken through the hashing library's `hashstring`, wiped as soon as it has been turned into
// the answer, and kept nowhere.
//
// The open channel is published in the client's WriterSlot, where the pump's frames find it.
// Desktop Manager failures travel as DesktopManagerError to the attempt's one error path,
// which reports them in a box (once for a failure that repeats attempt after attempt) and
// starts the next attempt; the client's own QuitError ends Run. Run's state (waiting,
// connected at least once, ended) is what start-up waits on.
//
// Shared between threads: a channel's reference is held by its connection under a lock and
// copied out only for the length of a call, never across a wait, so a release by Run or by a
// cancelled password request is the last one but for a write under way. The reference count is
// atomic: the Desktop Manager adds and drops references from any thread, and the object ends
// with the last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/frame_reader.h"
#include "base/event.h"
#include "blackberry/desktop_manager.h"
#include "process/link.h"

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

class ChannelConnection;

class USBClient final : public ChannelEvents {
 public:
  enum State { kWaiting = 0, kConnected = 1, kEnded = 2 };

  // Starts with one reference, the creator's. `manager` must outlive the client's Run.
  USBClient(DesktopManager& manager, UsbClientHooks hooks);

  // ChannelEvents. The Desktop Manager reports through each channel's own sink; these act on
  // the channel published now.
  HResult QueryInterface(const Guid& iid, void** out) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HResult OnPoll() override;
  HResult OnPasswordChallenge(std::uint32_t attempts_remaining, std::uint8_t* answer) override;
  HResult OnDataReady() override;
  HResult OnChannelClosed() override;

  // The link's loop, on the connection thread. 1 after a normal end, 0 when a channel's
  // events could not be created.
  int Run();
  // One whole outbound LinkFrame, from the pump thread. True when the channel took it; a frame
  // it did not take is lost as a network would lose it.
  bool Write(const std::uint8_t* frame, std::int32_t length);
  void ReportError(DesktopManagerError error);
  // Releases the channel and stops the program (a password request the user cancelled).
  void CloseChannel();
  // Drops the channel reference if one is held; true when one was.
  bool ReleaseChannel();

  // Where the open channel is published for the pump.
  WriterSlot& slot() { return slot_; }
  int state() const { return state_; }
  std::uint32_t references() const { return references_; }
  std::size_t receive_capacity() const { return receive_.capacity(); }

 private:
  ~USBClient();

  std::shared_ptr<ChannelConnection> Connection() const;
  // Up to `capacity` inbound bytes of `connection` into `destination`. False when the channel
  // closed, the program stops, or the read failed (reported). A failure to ask for the pending
  // count is raised to Run.
  bool Read(ChannelConnection& connection, std::uint8_t* destination, std::uint32_t capacity,
            std::uint32_t* read);
  // One attempt, from creating the device object to the end of the inbound loop. False when a
  // channel's events could not be created.
  bool Attempt();
  void InboundLoop(ChannelConnection& connection);
  // Withdraws the published channel and drops its reference; the connection, when there was
  // one with a reference to drop.
  std::shared_ptr<ChannelConnection> TakeChannel();

  DesktopManager& manager_;
  UsbClientHooks hooks_;
  std::atomic<std::uint32_t> references_{1};
  WriterSlot slot_;
  std::atomic<int> state_{kWaiting};
  // The error last shown in a box; not shown again while attempts fail with it (Run only).
  HResult last_reported_ = kResultOk;

  FrameReader receive_;  // ReceiveBuffer
};

// The program's link for a BlackBerry over USB: the client's Run on the link's thread, the
// pump's frames through the client's slot. The link holds the creator's reference and drops it
// when it is destroyed; the client lives on while the Desktop Manager still holds one.
std::unique_ptr<Link> CreateUsbLink(DesktopManager& manager, UsbClientHooks hooks);

// Overwrites a NUL-terminated secret text in place, in a way the compiler keeps.
void WipeText(char* text);

}  // namespace kavlen
