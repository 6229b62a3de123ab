// The WIDCOMM link: discovery and a serial-port-profile connection through a stack of the
// WIDCOMM kind (an adapter object with inquiry and service discovery, and SPP client objects
// whose connection appears as a virtual COM port).
//
// Theory of operation. RunWidcommLink runs on the link supervisor thread. It asks the stack
// whether it is there at all (it returns at once when not, logging nothing), then goes round
// passes while KeepRunning holds: inquire; let the user pick the phone in the device picker
// (once per call); find the service named exactly "Kavlen" on it (once found, later passes of
// the same call skip the discovery); open an SPP connection, whose connected notification
// names the COM port; open the port and carry LinkFrames over it (serial_port.h) until the
// connection ends; release; then decide whether to go on (the stack's server still runs and
// the adapter becomes ready within 30 s) or give up, which clears KeepRunning.
//
// The stack's notifications come on a thread of its own. Each stores its data, then sets an
// event that the link waits on together with StopEvent; only the link resets the events. The
// link's story goes to "BroadcomLog.txt": the main loop starts the file afresh, and the short
// writers (FindServiceAndConnect, SppStateChanged) append to it, each with its own stream.
//
// The link is a Link (process/link.h): the pump reaches the open connection through the link's
// WriterSlot, where the connected SPP client is published (the SerialLinkPort of the design)
// from the connection's success to its release. Stop shuts that connection's port down and
// ends every wait of the link: the inquiry's, the discovery's, the connection's and the
// adapter countdown's all include StopEvent, and a pass that meets StopEvent ends the link.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event.h"
#include "bluetooth/serial_port.h"
#include "process/link.h"

namespace kavlen {

using BdAddress = std::array<std::uint8_t, 6>;

inline constexpr std::uint32_t kMaxDevices = 50;
inline constexpr std::size_t kDeviceNameSize = 248;
inline constexpr std::uint32_t kMaxServiceRecords = 50;
inline constexpr const char* kServiceName = "Kavlen";
inline constexpr std::uint32_t kAdapterCountdown = 30;

// SppStateCode: what the stack reports of an SPP connection.
enum SppStateCode : std::int32_t {
  kSppStateConnected = 0,
  kSppStateDisconnected = 1,
  kSppStateConnectFailed = 2,
  kSppStatePortInUse = 3,
  kSppStatePortNotConfigured = 4,
  kSppStateServiceNotFound = 5,
};
inline constexpr const char* kSppStateLogLines[] = {
    "Bluetooth Connected\n",   "Bluetooth Disconnected\n",        "Bluetooth Connection Failed\n",
    "Bluetooth Port in Use\n", "Bluetooth Port not Configured\n", "Bluetooth Service Not Found\n",
};
static_assert(std::size(kSppStateLogLines) == kSppStateServiceNotFound + 1,
              "one log line per SppStateCode");

// CloseSppConnection's result codes that have a text of their own.
inline constexpr int kSppCloseNotConnected = 3;
inline constexpr int kSppCloseInvalidParameter = 5;
inline constexpr int kSppCloseUnknownError = 6;

// What the stack tells the adapter object (MyCBtIf), on the stack's own thread.
class WidcommNotifications {
 public:
  virtual ~WidcommNotifications() = default;
  virtual void InquiryFinished(bool success, std::uint16_t answers) = 0;
  // `name`: kDeviceNameSize bytes, zero-terminated within them.
  virtual void DeviceFound(const BdAddress& address, std::uint32_t device_class,
                           const std::uint8_t* name, bool connected) = 0;
  virtual void DiscoveryFinished(std::uint16_t record_count, std::int32_t result) = 0;
  virtual void StackStatusChanged(std::int32_t) {}
};

// What the stack tells an SPP client object (MyCSppClient), on the stack's own thread.
class SppNotifications {
 public:
  virtual ~SppNotifications() = default;
  virtual void SppStateChanged(std::int16_t com_port, std::int32_t state) = 0;
};

// One SPP client of the stack (CSppClient's operations). Destroying it closes a connection
// that is still open; no notification comes once the destructor has returned.
class SppConnection {
 public:
  virtual ~SppConnection() = default;
  // 0 when the request was accepted; one SppStateChanged follows.
  virtual int OpenSppConnection(const BdAddress& address, const std::string& service_name) = 0;
  // 0, or a result code.
  virtual int CloseSppConnection() = 0;
};

// The stack's adapter object (CBtIf's operations), made for one RunWidcommLink call. Its
// destructor ends every notification to the sink it was made with.
class WidcommStack {
 public:
  virtual ~WidcommStack() = default;
  virtual bool ReadLocalAdapter() = 0;
  virtual bool BeginInquiry() = 0;
  virtual void EndInquiry() = 0;
  virtual bool BeginServiceDiscovery(const BdAddress& address) = 0;
  // Fills up to min(max, kMaxServiceRecords) service names; answers how many records it gave.
  virtual std::uint32_t FetchServiceRecords(const BdAddress& address, std::uint32_t max,
                                            std::vector<std::string>* names) = 0;
  virtual bool StackServerRunning() = 0;
  virtual bool AdapterReady() = 0;
  virtual std::unique_ptr<SppConnection> CreateSppClient(SppNotifications& sink) = 0;
};

using WidcommStackFactory = std::function<std::unique_ptr<WidcommStack>(WidcommNotifications&)>;

struct WidcommLinkOptions {
  // Makes the COM port's device (tests); empty: the platform's.
  ComDeviceOpener com_opener;
  // The adapter countdown's pause; empty: a plain sleep.
  std::function<void(std::uint32_t ms)> sleep;
  // Called each time the link comes up (the start page opens once per run).
  std::function<void()> link_up;
};

// What both Bluetooth links show, and when they count as up: once a connection was made
// (BluetoothConnected).
LinkFace BluetoothFace();
LinkUp BluetoothPoll();

// The WIDCOMM link: Run is RunWidcommLink, on the calling thread.
class WidcommLink final : public Link {
 public:
  explicit WidcommLink(WidcommStackFactory factory, WidcommLinkOptions options = {});
  ~WidcommLink() override;

  int Run() override;
  LinkUp Poll() override { return BluetoothPoll(); }
  LinkFace Face() const override { return BluetoothFace(); }

 private:
  WidcommStackFactory factory_;
  WidcommLinkOptions options_;
};

// The link's body: returns when no WIDCOMM stack answers, when the program stops, or when the
// link gives up (KeepRunning cleared). Connections are published in `slot`.
void RunWidcommLink(const WidcommStackFactory& stack, const WidcommLinkOptions& options,
                    WriterSlot& slot);

// The names the picker lists for a device name of up to kDeviceNameSize bytes.
std::string PickerName(const std::string& name);

}  // namespace kavlen
