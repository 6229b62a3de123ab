// An Android phone as the computer's USB stack sees it: its descriptors, its control pipe, and
// the bulk pipes of its ADB interface, with the phone's ADB side behind them. A test tool; the
// program's own USB layer (android/adb/usb_libusb.cpp) is checked against it.
//
// Theory of operation. The computer's side is usbfs: it claims interfaces, submits URBs, reaps
// them when they have completed, and discards those it gives up on. The phone's side is a byte
// stream in each direction (the phone lab's ADB device on TCP). The model in between behaves
// as the wires and a phone's USB function do:
//
// - OUT. The phone's ADB reads a transfer at a time. A transfer ends with a packet shorter than
//   the pipe's packet size, a zero-length one included, or when the phone's read buffer
//   (kDeviceReadSize) is full. A URB whose length is a whole number of packets therefore does
//   not end the transfer: its bytes wait for what follows, as a real phone waits, until the
//   computer sends its zero-length packet. Only ended transfers reach the phone's ADB.
// - IN. What the phone's ADB sends is cut into messages, and each goes as two transfers,
//   header then payload, as a phone's ADB writes them. A transfer fills the computer's IN URBs
//   in the order they were submitted: a URB of whole packets takes what fits and the rest of
//   the transfer goes on in the next URB; a URB that is not a whole number of packets and is too
//   short for the transfer overflows (-EOVERFLOW; the rest of the transfer is lost), as the
//   host controller reports a packet larger than the room left.
// - Unplugging ends every pending URB with -ESHUTDOWN; after those are reaped every request
//   fails with -ENODEV, as usbfs answers for a disconnected device.
//
// Not thread-safe: the caller serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace phonelab {

// URB types and the ioctl results as usbfs numbers them.
inline constexpr std::uint8_t kUrbIsochronous = 0;
inline constexpr std::uint8_t kUrbInterrupt = 1;
inline constexpr std::uint8_t kUrbControl = 2;
inline constexpr std::uint8_t kUrbBulk = 3;

// The phone's ADB reads at most this much at once (a transfer that fills it has ended).
inline constexpr std::size_t kDeviceReadSize = 16384;
// An ADB payload announced larger than this is a broken stream: the phone drops off the bus.
inline constexpr std::uint32_t kLargestMessage = 16 * 1024 * 1024;

struct UsbPhoneOptions {
  bool high_speed = true;  // bulk packets of 512 bytes; false: full speed, 64 bytes
  std::string serial = "KAVLENLAB1";
  std::string product = "Lab Phone";
  bool adb = true;         // false: no ADB interface, as with USB debugging off
  bool mtp_first = false;  // an MTP interface (number 0) before the ADB interface
};

// Where the ADB interface and its pipes are.
struct UsbPhoneLayout {
  std::uint8_t adb_interface = 0;
  std::uint8_t adb_in = 0x81;
  std::uint8_t adb_out = 0x01;
  std::uint16_t max_packet = 512;
  std::set<std::uint8_t> interfaces;  // every interface number of the configuration
};

UsbPhoneLayout LayoutOf(const UsbPhoneOptions& options);
// The device descriptor followed by the configuration with all its interfaces and endpoints,
// as sysfs's "descriptors" file holds them and a read of the usbfs node returns them.
std::vector<std::uint8_t> UsbPhoneDescriptors(const UsbPhoneOptions& options);
// A root hub's, for the bus the phones are plugged into.
std::vector<std::uint8_t> RootHubDescriptors();

// A URB that has completed: what reaping it gives the computer.
struct UrbResult {
  std::uint64_t urb = 0;  // the submitter's handle for it
  int status = 0;         // 0 or a negative errno
  std::uint32_t actual_length = 0;
  // Bytes for the computer: an IN URB's data, or a control URB's data stage (placed after the
  // 8-byte setup packet in the URB's buffer).
  std::vector<std::uint8_t> data;
};

class UsbPhone {
 public:
  explicit UsbPhone(UsbPhoneOptions options);

  // ---- The computer's side. `client` names one open file of the device node; `urb` the
  // submitter's handle, unique among its URBs not yet reaped. Results are 0 or a negative
  // errno, as the usbfs ioctls give them.
  int Claim(std::uint64_t client, std::uint32_t interface);
  int Release(std::uint64_t client, std::uint32_t interface);
  // `data` holds `length` bytes for an OUT or control URB (a control URB's begin with the setup
  // packet) and may be null for an IN URB.
  int Submit(std::uint64_t client, std::uint64_t urb, std::uint8_t type, std::uint8_t endpoint,
             std::uint32_t length, const std::uint8_t* data);
  int Discard(std::uint64_t client, std::uint64_t urb);
  // The client's next completed URB: 0 with `result`, -EAGAIN when none has completed, -ENODEV
  // when the phone is unplugged and nothing is left to reap.
  int Reap(std::uint64_t client, UrbResult* result);
  // Whether some client has a completed URB waiting.
  bool Reapable() const;
  // The file was closed: its claims and URBs go.
  void Forget(std::uint64_t client);

  // ---- The phone's side.
  // What the phone's ADB sends to the computer; false when the stream is broken (the phone
  // then has to be unplugged).
  bool FromPhone(const std::uint8_t* data, std::size_t length);
  // The ended OUT transfers, in order, for the phone's ADB.
  std::string TakeForPhone();

  void Unplug();
  bool plugged() const { return plugged_; }
  const UsbPhoneLayout& layout() const { return layout_; }
  // IN transfers the computer has not taken yet (for tests and the log).
  std::size_t waiting_transfers() const { return transfers_.size(); }
  // Bytes of an OUT transfer that has not ended (waiting for a short or zero-length packet).
  std::size_t held_out_bytes() const { return out_transfer_.size(); }

 private:
  struct PendingIn {
    std::uint64_t client;
    std::uint64_t urb;
    std::uint32_t length;
  };

  int InterfaceOf(std::uint8_t endpoint) const;
  int CheckClaim(std::uint64_t client, int interface);
  void Complete(std::uint64_t client, UrbResult result);
  void Control(std::uint64_t client, std::uint64_t urb, std::uint32_t length,
               const std::uint8_t* data);
  void Out(const std::uint8_t* data, std::uint32_t length);
  void FillInUrbs();

  UsbPhoneOptions options_;
  UsbPhoneLayout layout_;
  std::vector<std::uint8_t> descriptors_;
  bool plugged_ = true;

  std::map<std::uint32_t, std::uint64_t> claims_;  // interface -> client
  std::map<std::uint64_t, std::deque<UrbResult>> completed_;
  std::deque<PendingIn> pending_in_;  // ADB IN URBs waiting for the phone, in order
  // URBs that never complete by themselves (other pipes): client -> urb handles.
  std::map<std::uint64_t, std::set<std::uint64_t>> parked_;

  std::string from_phone_;             // not yet a whole message
  std::deque<std::string> transfers_;  // IN transfers, header and payload apart
  std::size_t transfer_offset_ = 0;    // of transfers_.front() already sent
  std::string out_transfer_;           // the OUT transfer not ended yet
  std::string for_phone_;              // ended OUT transfers
};

}  // namespace phonelab
