/*
 * Plays a USB phone for clients that work in usbfs terms: they claim interfaces, submit URBs and
 * reap the results. Submit answers control requests from descriptors built once, sends ADB output
 * through Out towards the phone, and queues ADB reads. FromPhone cuts the phone's byte stream into
 * transfers, and FillInUrbs matches these with the queued reads. Results go through Complete into
 * a queue per client, where Reap finds them. Nothing here takes a lock, so callers must not run
 * methods on one phone at the same time.
 */
#include "tools/phone-lab/usb_phone.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

constexpr std::uint16_t kVendorId = 0x4b56;  // the lab's own numbers
constexpr std::uint16_t kProductId = 0x0adb;
// The identity Linux gives its own USB 2.0 root hubs.
constexpr std::uint16_t kRootHubVendorId = 0x1d6b;
constexpr std::uint16_t kRootHubProductId = 0x0002;

// String descriptor indexes.
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;
constexpr std::uint8_t kAdbString = 4;
constexpr std::uint8_t kMtpString = 5;

// Standard requests of the control pipe.
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint8_t kClearFeature = 1;

constexpr std::size_t kSetupSize = 8;
// Control cuts descriptors_ at this point, so it must equal the number of bytes DeviceDescriptor
// writes.
constexpr std::size_t kDeviceDescriptorSize = 18;

// USB sends 16-bit fields low byte first: 0x0200 goes out as 00 02.
void Put16(std::vector<std::uint8_t>* out, std::uint16_t value) {
  out->push_back(static_cast<std::uint8_t>(value & 0xff));
  out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// Without `strings` the three string indexes are 0, which in USB means there is no such string.
std::vector<std::uint8_t> DeviceDescriptor(std::uint8_t device_class, std::uint16_t vendor,
                                           std::uint16_t product, bool strings) {
  std::vector<std::uint8_t> d = {18, 1};
  Put16(&d, 0x0200);  // USB 2.0
  d.insert(d.end(), {device_class, 0, 0, 64});
  Put16(&d, vendor);
  Put16(&d, product);
  Put16(&d, 0x0100);
  if (strings)
    d.insert(d.end(), {kManufacturerString, kProductString, kSerialString, 1});
  else
    d.insert(d.end(), {0, 0, 0, 1});
  return d;
}

// The top bit of the address gives the direction: 0x81 is endpoint 1 towards the host, 0x01 is
// endpoint 1 towards the phone.
struct Endpoint {
  std::uint8_t address;
  std::uint8_t attributes;  // 2 bulk, 3 interrupt
  std::uint16_t max_packet;
  std::uint8_t interval;
};

// Writes 9 bytes for the interface and 7 for each endpoint, so the three MTP endpoints make 9 + 3
// * 7 = 30. The endpoint count is taken from the list and cannot disagree with it.
void PutInterface(std::vector<std::uint8_t>* out, std::uint8_t number, std::uint8_t klass,
                  std::uint8_t subclass, std::uint8_t protocol, std::uint8_t name,
                  const std::vector<Endpoint>& endpoints) {
  out->insert(out->end(), {9, 4, number, 0, static_cast<std::uint8_t>(endpoints.size()), klass,
                           subclass, protocol, name});
  for (const Endpoint& e : endpoints) {
    out->insert(out->end(), {7, 5, e.address, e.attributes});
    Put16(out, e.max_packet);
    out->push_back(e.interval);
  }
}

// The configuration descriptor with its interfaces, its total length filled in.
std::vector<std::uint8_t> Configuration(std::uint8_t interfaces,
                                        const std::vector<std::uint8_t>& body) {
  const std::uint8_t head[] = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250};
  std::vector<std::uint8_t> c(std::begin(head), std::end(head));
  c.resize(sizeof head + body.size());
  std::copy(body.begin(), body.end(), c.begin() + sizeof head);
  // The total covers this header and the body. With MTP (30 bytes) and ADB (23) it is 9 + 53 = 62,
  // stored as 3e 00.
  c[2] = static_cast<std::uint8_t>(c.size() & 0xff);
  c[3] = static_cast<std::uint8_t>(c.size() >> 8);
  return c;
}

// Each character becomes one 16-bit unit, so the text should be ASCII. The length is a single
// byte, which has room for 126 characters; "MTP" gives 2 + 2 * 3 = 8.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
  std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) Put16(&d, static_cast<std::uint8_t>(c));
  return d;
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// Decides the numbering that the descriptors, InterfaceOf and Claim all rely on. Interface 0 is
// present in every case: it is ADB on an ADB-only phone and MTP otherwise. The ADB-only case keeps
// the defaults of UsbPhoneLayout.
UsbPhoneLayout LayoutOf(const UsbPhoneOptions& options) {
  UsbPhoneLayout layout;
  // The bulk packet sizes of high speed and full speed. Out and FillInUrbs use this value to tell
  // where a transfer ends.
  layout.max_packet = options.high_speed ? 512 : 64;
  layout.interfaces.insert(0);
  if (options.adb && options.mtp_first) {
    layout.adb_interface = 1;
    layout.adb_in = 0x83;
    layout.adb_out = 0x02;
    layout.interfaces.insert(1);
  } else if (!options.adb) {
    layout.adb_interface = 0xff;  // none
    layout.adb_in = 0;
    layout.adb_out = 0;
  }
  return layout;
}

// Returns the device descriptor followed directly by the configuration, the order in which Control
// takes them apart.
std::vector<std::uint8_t> UsbPhoneDescriptors(const UsbPhoneOptions& options) {
  UsbPhoneLayout layout = LayoutOf(options);
  std::uint16_t packet = layout.max_packet;
  std::vector<std::uint8_t> body;
  // A phone without ADB still offers MTP, so it is never left without an interface. InterfaceOf
  // repeats this condition and the three endpoint addresses; change them together.
  bool mtp = !options.adb || options.mtp_first;
  if (mtp) {
    PutInterface(&body, 0, 0x06, 0x01, 0x01, kMtpString,
                 {{0x81, 2, packet, 0}, {0x01, 2, packet, 0}, {0x82, 3, 28, 6}});
  }
  if (options.adb) {
    PutInterface(&body, layout.adb_interface, 0xff, 0x42, 0x01, kAdbString,
                 {{layout.adb_in, 2, packet, 0}, {layout.adb_out, 2, packet, 0}});
  }
  std::vector<std::uint8_t> all = DeviceDescriptor(0, kVendorId, kProductId, true);
  std::vector<std::uint8_t> config =
      Configuration(static_cast<std::uint8_t>(layout.interfaces.size()), body);
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

std::vector<std::uint8_t> RootHubDescriptors() {
  std::vector<std::uint8_t> body;
  PutInterface(&body, 0, 0x09, 0, 0, 0, {{0x81, 3, 4, 12}});
  std::vector<std::uint8_t> all =
      DeviceDescriptor(0x09, kRootHubVendorId, kRootHubProductId, false);
  std::vector<std::uint8_t> config = Configuration(1, body);
  all.insert(all.end(), config.begin(), config.end());
  return all;
}

// The layout and descriptors are built from options_, not from the moved-from parameter, so the
// class must declare options_ before them.
UsbPhone::UsbPhone(UsbPhoneOptions options)
    : options_(std::move(options)),
      layout_(LayoutOf(options_)),
      descriptors_(UsbPhoneDescriptors(options_)) {}

int UsbPhone::InterfaceOf(std::uint8_t endpoint) const {
  // The adb test matters: without ADB both addresses are 0 and would match endpoint 0.
  if (options_.adb && (endpoint == layout_.adb_in || endpoint == layout_.adb_out))
    return layout_.adb_interface;
  bool mtp = !options_.adb || options_.mtp_first;
  if (mtp && (endpoint == 0x81 || endpoint == 0x01 || endpoint == 0x82)) return 0;
  return -1;
}

// Returns 0 when the client may use the interface, claiming it on the way if nobody holds it, or
// -EBUSY when another client does.
int UsbPhone::CheckClaim(std::uint64_t client, int interface) {
  auto claim = claims_.find(static_cast<std::uint32_t>(interface));
  if (claim == claims_.end()) {
    // usbfs claims the interface for a file that uses it without claiming it first.
    claims_[static_cast<std::uint32_t>(interface)] = client;
    return 0;
  }
  return claim->second == client ? 0 : -EBUSY;
}

int UsbPhone::Claim(std::uint64_t client, std::uint32_t interface) {
  if (!plugged_) return -ENODEV;
  // The range test is needed beside the lookup because the cast drops high bits: 256 would be
  // looked up as interface 0.
  if (!layout_.interfaces.count(static_cast<std::uint8_t>(interface)) || interface > 0xff)
    return -ENOENT;
  auto claim = claims_.find(interface);
  // Claiming an interface again by the client that holds it succeeds and changes nothing.
  if (claim != claims_.end() && claim->second != client) return -EBUSY;
  claims_[interface] = client;
  return 0;
}

int UsbPhone::Release(std::uint64_t client, std::uint32_t interface) {
  if (!plugged_) return -ENODEV;
  auto claim = claims_.find(interface);
  if (claim == claims_.end() || claim->second != client) return -EINVAL;
  claims_.erase(claim);
  return 0;
}

void UsbPhone::Complete(std::uint64_t client, UrbResult result) {
  completed_[client].push_back(std::move(result));
}

// A negative return means the URB was not taken and will produce no result. After 0 it ends up in
// the client's completed queue, now or later, unless Forget drops it first.
int UsbPhone::Submit(std::uint64_t client, std::uint64_t urb, std::uint8_t type,
                     std::uint8_t endpoint, std::uint32_t length, const std::uint8_t* data) {
  if (!plugged_) return -ENODEV;
  if (type == kUrbControl) {
    // Both directions of endpoint 0 are accepted. Control reads all eight setup bytes and
    // subtracts their size from the length, so shorter requests must stop here.
    if ((endpoint & 0x7f) != 0 || length < kSetupSize || !data) return -EINVAL;
    Control(client, urb, length, data);
    return 0;
  }
  if (type != kUrbBulk && type != kUrbInterrupt) return -EINVAL;
  bool in = (endpoint & 0x80) != 0;
  // An empty OUT transfer is valid without data: it is the zero-length packet that Out takes as an
  // end mark.
  if (!in && length > 0 && !data) return -EFAULT;
  int interface = InterfaceOf(endpoint);
  if (interface < 0) return -ENOENT;
  if (int refused = CheckClaim(client, interface)) return refused;
  if (options_.adb && endpoint == layout_.adb_out) {
    // Out copies the bytes, so the URB can complete at once with its full length.
    Out(data, length);
    Complete(client, {urb, 0, length, {}});
  } else if (options_.adb && endpoint == layout_.adb_in) {
    // The read is queued even if a transfer is already waiting, so that FillInUrbs serves reads in
    // the order they were submitted.
    pending_in_.push_back({client, urb, length});
    FillInUrbs();
  } else if (!in) {
    Complete(client, {urb, 0, length, {}});  // another function's pipe: taken and dropped
  } else {
    // Stays here until Discard, Forget or Unplug takes it out.
    parked_[client].insert(urb);  // another function's pipe: it has nothing to say
  }
  return 0;
}

void UsbPhone::Control(std::uint64_t client, std::uint64_t urb, std::uint32_t length,
                       const std::uint8_t* data) {
  std::uint8_t request_type = data[0];
  std::uint8_t request = data[1];
  std::uint16_t value = Le16(data + 2);
  std::uint16_t wanted = Le16(data + 6);
  // The answer is limited both by what the setup packet asks for and by the space behind it:
  // asking for 255 with a 26-byte URB leaves room for 26 - 8 = 18.
  std::uint32_t room = std::min<std::uint32_t>(wanted, length - kSetupSize);
  UrbResult result{urb, 0, 0, {}};
  if (request_type == 0x80 && request == kGetDescriptor) {
    std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
    std::uint8_t index = static_cast<std::uint8_t>(value & 0xff);
    std::vector<std::uint8_t> answer;
    if (kind == 1) {
      answer.assign(descriptors_.begin(), descriptors_.begin() + kDeviceDescriptorSize);
    } else if (kind == 2 && index == 0) {
      answer.assign(descriptors_.begin() + kDeviceDescriptorSize, descriptors_.end());
    } else if (kind == 3) {
      // Each string index used in the phone's descriptors needs a case here; an index without one
      // leaves the answer empty and is stalled.
      switch (index) {
        case 0:
          answer = {4, 3, 0x09, 0x04};  // US English only
          break;
        case kManufacturerString:
          answer = StringDescriptor("Kavlen Lab");
          break;
        case kProductString:
          answer = StringDescriptor(options_.product);
          break;
        case kSerialString:
          answer = StringDescriptor(options_.serial);
          break;
        case kAdbString:
          answer = StringDescriptor("ADB Interface");
          break;
        case kMtpString:
          answer = StringDescriptor("MTP");
          break;
        default:
          break;
      }
    }
    if (answer.empty()) {
      result.status = -EPIPE;  // the device stalls a request it cannot answer
    } else {
      // A shortened answer is normal: hosts commonly read the first 9 bytes of the configuration
      // to learn its total length, then ask again for all of it.
      if (answer.size() > room) answer.resize(room);
      result.actual_length = static_cast<std::uint32_t>(answer.size());
      result.data = std::move(answer);
    }
  } else if ((request_type == 0x00 && request == kSetConfiguration) ||
             (request_type == 0x01 && request == kSetInterface) ||
             ((request_type & 0x7f) <= 0x02 && request == kClearFeature)) {
    // Accepted; nothing changes for a phone with one configuration and no alternate settings.
  } else {
    result.status = -EPIPE;
  }
  Complete(client, std::move(result));
}

// Rebuilds transfers from URBs. Bytes wait in out_transfer_ until the transfer ends or fills a
// read of kDeviceReadSize, and only then move to for_phone_.
void UsbPhone::Out(const std::uint8_t* data, std::uint32_t length) {
  if (length > 0) out_transfer_.append(reinterpret_cast<const char*>(data), length);
  // A read that fills the phone's buffer has ended, whatever follows.
  while (out_transfer_.size() >= kDeviceReadSize) {
    for_phone_.append(out_transfer_, 0, kDeviceReadSize);
    out_transfer_.erase(0, kDeviceReadSize);
  }
  // A transfer ends with a packet shorter than the maximum. With 512-byte packets, 24 bytes end
  // it, while 1024 bytes may have more to follow and wait. Zero needs its own test because 0 % 512
  // is 0.
  bool short_packet = length == 0 || length % layout_.max_packet != 0;
  if (short_packet) {
    for_phone_ += out_transfer_;
    out_transfer_.clear();
  }
}

// Runs after either queue grows and stops when one is empty. Each URB receives data from one
// transfer only, even if it has room for more.
void UsbPhone::FillInUrbs() {
  while (!pending_in_.empty() && !transfers_.empty()) {
    PendingIn in = pending_in_.front();
    pending_in_.pop_front();
    const std::string& transfer = transfers_.front();
    // The front transfer may be partly delivered already; transfer_offset_ counts the bytes handed
    // out so far.
    std::size_t left = transfer.size() - transfer_offset_;
    std::size_t take = left;
    UrbResult result{in.urb, 0, 0, {}};
    bool ended = true;
    if (in.length < left) {
      if (in.length % layout_.max_packet == 0) {
        take = in.length;  // whole packets: the transfer goes on in the next URB
        ended = false;
      } else {
        // With 512-byte packets, a 700-byte URB facing 1000 bytes gets one packet of 512 and the
        // error. `ended` stays true, so the other 488 bytes are dropped with the transfer.
        take = in.length / layout_.max_packet * layout_.max_packet;
        result.status = -EOVERFLOW;  // the next packet does not fit: babble
      }
    }
    const char* from = transfer.data() + transfer_offset_;
    // Copied before pop_front below, which destroys the string that `from` points into.
    result.data.assign(from, from + take);
    result.actual_length = static_cast<std::uint32_t>(take);
    if (ended) {
      transfers_.pop_front();
      transfer_offset_ = 0;
    } else {
      transfer_offset_ += take;
    }
    Complete(in.client, std::move(result));
  }
}

// A cancelled URB does not vanish: it completes with -ENOENT and the client still has to reap it.
int UsbPhone::Discard(std::uint64_t client, std::uint64_t urb) {
  if (!plugged_) return -ENODEV;
  for (auto it = pending_in_.begin(); it != pending_in_.end(); ++it) {
    if (it->client != client || it->urb != urb) continue;
    pending_in_.erase(it);
    Complete(client, {urb, -ENOENT, 0, {}});
    return 0;
  }
  auto parked = parked_.find(client);
  if (parked != parked_.end() && parked->second.erase(urb)) {
    Complete(client, {urb, -ENOENT, 0, {}});
    return 0;
  }
  return -EINVAL;  // not pending: it has completed and waits to be reaped
}

int UsbPhone::Reap(std::uint64_t client, UrbResult* result) {
  auto done = completed_.find(client);
  // Finished results are handed out even after the phone is unplugged; -ENODEV comes only once the
  // client's queue is empty.
  if (done != completed_.end() && !done->second.empty()) {
    *result = std::move(done->second.front());
    done->second.pop_front();
    return 0;
  }
  return plugged_ ? -EAGAIN : -ENODEV;
}

// True when any client has a result waiting; it does not tell which one.
bool UsbPhone::Reapable() const {
  for (const auto& [client, results] : completed_)
    if (!results.empty()) return true;
  return false;
}

// For a client that has gone away: its claims are freed for others, and its URBs and results are
// dropped without completions, since nobody is left to reap them.
void UsbPhone::Forget(std::uint64_t client) {
  for (auto it = claims_.begin(); it != claims_.end();) {
    if (it->second == client)
      it = claims_.erase(it);
    else
      ++it;
  }
  for (auto it = pending_in_.begin(); it != pending_in_.end();) {
    if (it->client == client)
      it = pending_in_.erase(it);
    else
      ++it;
  }
  parked_.erase(client);
  completed_.erase(client);
}

// Returns false when a header announces a payload above kLargestMessage. Bytes arriving after an
// unplug are ignored and count as success.
bool UsbPhone::FromPhone(const std::uint8_t* data, std::size_t length) {
  if (!plugged_) return true;
  from_phone_.append(reinterpret_cast<const char*>(data), length);
  while (from_phone_.size() >= kHeaderSize) {
    std::uint32_t payload =
        ReadLe32(reinterpret_cast<const unsigned char*>(from_phone_.data()) + 12);
    if (payload > kLargestMessage) return false;
    // An incomplete message stays in from_phone_ until a later call brings the rest.
    if (from_phone_.size() < kHeaderSize + payload) break;
    // Header and payload become separate transfers, because ADB over USB reads the header first
    // and then the payload. An empty payload adds no transfer.
    transfers_.push_back(from_phone_.substr(0, kHeaderSize));
    if (payload > 0) transfers_.push_back(from_phone_.substr(kHeaderSize, payload));
    from_phone_.erase(0, kHeaderSize + payload);
  }
  FillInUrbs();
  return true;
}

// Hands over the gathered bytes and leaves for_phone_ empty, so each byte is delivered once.
std::string UsbPhone::TakeForPhone() {
  return std::exchange(for_phone_, std::string());
}

void UsbPhone::Unplug() {
  if (!plugged_) return;
  plugged_ = false;
  // Waiting reads must complete before their lists are cleared, or their clients would wait
  // forever. completed_ is kept so that Reap can still deliver these results.
  for (const PendingIn& in : pending_in_) Complete(in.client, {in.urb, -ESHUTDOWN, 0, {}});
  pending_in_.clear();
  for (const auto& [client, urbs] : parked_)
    for (std::uint64_t urb : urbs) Complete(client, {urb, -ESHUTDOWN, 0, {}});
  parked_.clear();
  claims_.clear();
  from_phone_.clear();
  transfers_.clear();
  // Goes back to 0 together with the emptied queue; an old offset would point into the wrong
  // transfer.
  transfer_offset_ = 0;
  out_transfer_.clear();
  for_phone_.clear();
}

}  // namespace phonelab
