// The Desktop Manager port: what the BlackBerry channel client needs of the Desktop Manager,
// in the client's own words. The Desktop Manager is an outside server with four objects, each
// reached through a reference the caller releases by dropping it:
//
//   DesktopManagerRoot  GetPhoneList: a fresh snapshot of the connected phones
//   PhoneList           GetCount, GetItem(index)
//   PhoneEntry          OpenChannel(name, event sink): succeeds only while the phone's
//                       application listens on that channel
//   PhoneChannel        GetPendingCount, ReadData, WriteData on the channel's byte stream
//
// and the client's event sink, ChannelEvents, which the Desktop Manager calls on threads of its
// own to report data, a closed channel and a device password request.
//
// Every operation answers a result code (HResult) exactly as the Desktop Manager gave it: a
// negative code is a failure, and its value is kept whole so that a layer over a component
// object server passes its codes through unchanged and the client's error texts come out as
// that platform words them. Positions in the tables below are the operations' places in each
// interface after the three of reference counting; a layer that builds call tables by place
// keeps these orders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavlen {

using HResult = std::int32_t;

inline constexpr HResult kResultOk = 0;
inline constexpr HResult kResultNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kResultPointer = static_cast<HResult>(0x80004003u);  // null reference
inline constexpr HResult kResultFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kResultInvalidArgument = static_cast<HResult>(0x80070057u);
inline constexpr HResult kResultClassNotRegistered = static_cast<HResult>(0x80040154u);
// The client's own code for ending its loop.
inline constexpr HResult kResultQuit = static_cast<HResult>(0x80040001u);

inline constexpr bool Failed(HResult result) {
  return result < 0;
}

// An interface identifier, laid out as the component object model lays it out.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

// The Desktop Manager's identifiers.
inline constexpr Guid kDeviceObjectClass = {
    0xBA3D0120, 0xE617, 0x4F66, {0xAD, 0xCA, 0x58, 0x5C, 0xC2, 0xFB, 0x86, 0xDB}};
inline constexpr Guid kIidDesktopManagerRoot = {
    0xC716830B, 0xA0F4, 0x46DF, {0xB8, 0x2A, 0x54, 0x8C, 0xFB, 0x08, 0x75, 0x5E}};
inline constexpr Guid kIidPhoneList = {
    0xC716830D, 0xA0F4, 0x46DF, {0xB8, 0x2A, 0x54, 0x8C, 0xFB, 0x08, 0x75, 0x5E}};
inline constexpr Guid kIidPhoneEntry = {
    0xC716830E, 0xA0F4, 0x46DF, {0xB8, 0x2A, 0x54, 0x8C, 0xFB, 0x08, 0x75, 0x5E}};
inline constexpr Guid kIidPhoneChannel = {
    0xC7168311, 0xA0F4, 0x46DF, {0xB8, 0x2A, 0x54, 0x8C, 0xFB, 0x08, 0x75, 0x5E}};
inline constexpr Guid kIidChannelEvents = {
    0xC7168312, 0xA0F4, 0x46DF, {0xB8, 0x2A, 0x54, 0x8C, 0xFB, 0x08, 0x75, 0x5E}};
inline constexpr Guid kIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The answer to a device password request: the 20-byte digest of the password.
inline constexpr std::uint32_t kChallengeAnswerSize = 20;

// The client's event sink. Its operations are in slot order: the three of reference counting,
// then OnPoll (1), OnPasswordChallenge (2), OnDataReady (3), OnChannelClosed (4). No
// destructor slot: the last Release ends the object.
class ChannelEvents {
 public:
  virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual HResult OnPoll() = 0;
  // `answer` has room for kChallengeAnswerSize bytes. kResultOk when an answer was written.
  virtual HResult OnPasswordChallenge(std::uint32_t attempts_remaining, std::uint8_t* answer) = 0;
  virtual HResult OnDataReady() = 0;
  virtual HResult OnChannelClosed() = 0;

 protected:
  ~ChannelEvents() = default;
};

class PhoneChannel {
 public:
  virtual ~PhoneChannel() = default;
  // Position 3: non-zero when inbound data can be read without waiting.
  virtual HResult GetPendingCount(std::uint32_t* count) = 0;
  // Position 4: copies up to `capacity` bytes of the inbound stream; may give fewer.
  virtual HResult ReadData(std::uint8_t* destination, std::uint32_t capacity,
                           std::uint32_t* read) = 0;
  // Position 5: sends `length` bytes to the phone's application.
  virtual HResult WriteData(const std::uint8_t* source, std::int32_t length) = 0;
};

class PhoneEntry {
 public:
  virtual ~PhoneEntry() = default;
  // Position 2. `name` is a NUL-terminated UTF-16 text. After success the Desktop Manager holds
  // a reference to `sink` and reports through it until the channel ends.
  virtual HResult OpenChannel(const char16_t* name, ChannelEvents* sink,
                              std::shared_ptr<PhoneChannel>* channel) = 0;
};

class PhoneList {
 public:
  virtual ~PhoneList() = default;
  virtual HResult GetCount(std::uint32_t* count) = 0;                                    // 1
  virtual HResult GetItem(std::uint32_t index, std::shared_ptr<PhoneEntry>* entry) = 0;  // 2
};

class DesktopManagerRoot {
 public:
  virtual ~DesktopManagerRoot() = default;
  virtual HResult GetPhoneList(std::shared_ptr<PhoneList>* list) = 0;  // 1
};

// The platform's way to the Desktop Manager.
class DesktopManager {
 public:
  virtual ~DesktopManager() = default;
  // Prepares the calling thread for calls to the Desktop Manager (once per attempt).
  virtual HResult InitializeThread() = 0;
  // Creates the device object, starts it and asks it for its root. On failure `root` is null.
  virtual HResult CreateRoot(std::shared_ptr<DesktopManagerRoot>* root) = 0;
  // The system's message text for `result`, without a trailing line break; none when the
  // system has no text for it.
  virtual std::optional<std::string> SystemMessage(HResult result) const = 0;
  // What to tell the user when no Desktop Manager answers, where the platform's way to it is
  // not the vendor's installation; empty: the vendor's own advice.
  virtual std::string MissingText() const { return {}; }
};

// A failed Desktop Manager call, carried to the client's one error path.
struct DesktopManagerError {
  HResult result;
};

// The platform's Desktop Manager. `address` says where to find it where the platform needs to
// be told (empty: the platform's default).
std::unique_ptr<DesktopManager> CreateDesktopManager(const std::string& address);

}  // namespace kavlen
