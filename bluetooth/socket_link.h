// The socket link: discovery and an RFCOMM stream socket through a stack of the socket kind
// (a name space of devices and services looked up record by record, and stream sockets).
//
// Theory of operation. The link is a Link (process/link.h) whose Run is DiscoverDevices, on the
// link supervisor thread: it lists the devices in range (DeviceTable), lets the user pick the
// phone in the device picker, and starts the SocketLink thread for the chosen device's address
// text, then waits until that thread ends or the program stops, and joins it. SocketLink keeps
// the link for the rest of the run: it searches the phone's services for the one named exactly
// "Kavlen", connects a stream socket to it, publishes it to the pump in the link's WriterSlot
// (the BluetoothSocket of the design), and hands every inbound LinkFrame to the adapter until
// the connection ends; then it goes on through the rest of the service list, and searches again
// a second later, until the program stops. Its story goes to "BluetoothLog.txt", started afresh
// by each SocketLink thread.
//
//   phone --RFCOMM socket--> FrameReader --> adapter
//   pump --Send: the slot's socket--> phone
//
// Lookups give their records the way the socket name space does: a fetch into a bare record
// fails with kSocketErrorFault when a record waits, and the record is then fetched into room of
// its size; any other code ends the list. The socket error codes go to the log as the stack
// gives them.
//
// Stopping: Stop closes the slot, which shuts the published socket down (a blocked receive or
// send returns) and refuses a socket made later; SocketLink looks at KeepRunning and StopEvent
// before each connect and between searches, and its pause ends on StopEvent. When StopEvent
// ends DiscoverDevices' wait, the link stops itself (the run is ending) and joins SocketLink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process/link.h"

namespace kavlen {

inline constexpr int kSocketErrorFault = 10014;  // a record waits: fetch it with room
inline constexpr int kSocketNoMore = 10110;      // the list has ended
inline constexpr std::size_t kAddressTextSize = 1024;

// One record of a lookup: the service instance name (a device's Bluetooth name, or a
// service's name; may be empty) and the first remote socket address as the stack gives it.
struct LookupRecord {
  std::string name;
  std::vector<std::uint8_t> address;
};

// A lookup in progress; destroying it ends the lookup.
class SocketLookup {
 public:
  virtual ~SocketLookup() = default;
  // The socket error code of the fetch into a bare record. kSocketErrorFault: a record waits,
  // and `record` holds it, fetched with room. 0: the bare fetch succeeded and gave nothing.
  virtual int Next(LookupRecord* record) = 0;
};

// A stream socket; destroying it closes it.
class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  virtual bool Connect(const std::vector<std::uint8_t>& address) = 0;
  // The bytes received; 0 or less when the connection has ended or failed.
  virtual std::int32_t Receive(std::uint8_t* buffer, std::uint32_t max) = 0;
  // Sends all of `data`; the count sent, or 0 or less on failure.
  virtual std::int32_t Send(const std::uint8_t* data, std::uint32_t length) = 0;
  // Both directions; from any thread, ends a blocked Receive.
  virtual void Shutdown() = 0;
};

class SocketStack {
 public:
  virtual ~SocketStack() = default;
  virtual bool Startup() = 0;
  virtual void Cleanup() = 0;
  // The calling thread's last socket error code.
  virtual int LastError() = 0;
  // A fresh inquiry of the devices in range; null when it cannot begin.
  virtual std::unique_ptr<SocketLookup> BeginDeviceLookup() = 0;
  // A device's address as text, the context of a service lookup.
  virtual bool AddressToString(const std::vector<std::uint8_t>& address, std::string* text) = 0;
  // A fresh discovery of the RFCOMM services of the device `address_text` names.
  virtual std::unique_ptr<SocketLookup> BeginServiceLookup(const std::string& address_text) = 0;
  // A Bluetooth RFCOMM stream socket; null when none could be made.
  virtual std::unique_ptr<StreamSocket> CreateSocket() = 0;
  // What the user can do about a socket error code, where the platform knows (empty: nothing
  // to add to the code).
  virtual std::string ErrorAdvice(int) { return {}; }
};

struct SocketLinkOptions {
  // Called each time the link comes up (the start page opens once per run).
  std::function<void()> link_up;
  // The pause between searches; empty: 1000 ms on StopEvent.
  std::function<void(std::uint32_t ms)> sleep;
};

// The socket link. `stack` must outlive it.
class SocketStackLink final : public Link {
 public:
  explicit SocketStackLink(SocketStack& stack, SocketLinkOptions options = {});
  ~SocketStackLink() override;

  // DiscoverDevices.
  int Run() override;
  LinkUp Poll() override;
  LinkFace Face() const override;

 private:
  SocketStack& stack_;
  SocketLinkOptions options_;
};

// The SocketLink thread's body, given the device address text; connections are published in
// `slot`.
void SocketLink(SocketStack& stack, const std::string& address_text,
                const SocketLinkOptions& options, WriterSlot& slot);

}  // namespace kavlen
