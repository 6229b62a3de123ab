// Drives the lab's USB phone with arbitrary requests from two programs (URBs of any type, length
// and pipe, setup packets, claims, cancels, reaps, closing) and arbitrary bytes from the phone's
// side, with unplugging among them. Checks what the computer is given: a reaped URB is one that
// was submitted, never holds more than it asked for, and its data is what it reports; and the
// phone's ADB reads exactly the bytes written to its OUT pipe, in order.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/phone-lab/usb_phone.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Length() { return static_cast<std::uint32_t>(Byte() | (Byte() & 0x7f) << 8); }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    while (out.size() < n && at_ < size_) out.push_back(data_[at_++]);
    out.resize(n);
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  phonelab::UsbPhoneOptions options;
  options.high_speed = (in.Byte() & 1) != 0;
  options.mtp_first = (in.Byte() & 1) != 0;
  phonelab::UsbPhone phone(options);
  const phonelab::UsbPhoneLayout layout = phone.layout();
  const std::uint8_t endpoints[] = {layout.adb_in, layout.adb_out, 0x81, 0x01, 0x82, 0x85, 0x00};
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> submitted;  // -> length
  std::uint64_t next_urb = 1;
  std::string written;  // to the ADB OUT pipe while plugged in
  std::string read;     // by the phone's ADB

  while (!in.empty()) {
    std::uint64_t client = 1 + (in.Byte() & 1);
    switch (in.Byte() % 9) {
      case 0:
      case 1: {  // a bulk or interrupt URB on some pipe
        std::uint8_t endpoint = endpoints[in.Byte() % sizeof endpoints];
        std::uint8_t type = in.Byte() % 4;
        std::uint32_t length = in.Length();
        std::vector<std::uint8_t> bytes = in.Bytes(length);
        std::uint64_t urb = next_urb++;
        if (phone.Submit(client, urb, type, endpoint, length, bytes.data()) == 0) {
          submitted[{client, urb}] = length;
          if (endpoint == layout.adb_out && type != phonelab::kUrbControl)
            written.append(bytes.begin(), bytes.end());
        }
        break;
      }
      case 2: {  // a control URB with whatever setup packet
        std::uint32_t length = 8 + in.Byte();
        std::vector<std::uint8_t> bytes = in.Bytes(length);
        std::uint64_t urb = next_urb++;
        if (phone.Submit(client, urb, phonelab::kUrbControl, 0, length, bytes.data()) == 0)
          submitted[{client, urb}] = length - 8;
        break;
      }
      case 3:
      case 4: {  // bytes from the phone's ADB
        std::vector<std::uint8_t> bytes = in.Bytes(in.Length());
        phone.FromPhone(bytes.data(), bytes.size());
        break;
      }
      case 5: {
        phonelab::UrbResult result;
        if (phone.Reap(client, &result) != 0) break;
        auto it = submitted.find({client, result.urb});
        if (it == submitted.end()) __builtin_trap();  // never submitted, or reaped twice
        if (result.actual_length > it->second) __builtin_trap();
        if (!result.data.empty() && result.data.size() != result.actual_length) __builtin_trap();
        submitted.erase(it);
        break;
      }
      case 6:
        phone.Discard(client, in.Byte() % next_urb);
        break;
      case 7:
        if (in.Byte() & 1)
          phone.Claim(client, in.Byte() % 3);
        else
          phone.Release(client, in.Byte() % 3);
        break;
      case 8:
        if ((in.Byte() & 7) == 0) {
          read += phone.TakeForPhone();
          written.resize(read.size());  // what had not reached the phone goes with the cable
          phone.Unplug();
        } else {
          phone.Forget(client);
          for (auto it = submitted.begin(); it != submitted.end();)
            it = it->first.first == client ? submitted.erase(it) : std::next(it);
        }
        break;
    }
    read += phone.TakeForPhone();
    if (read.size() > written.size() || written.compare(0, read.size(), read) != 0)
      __builtin_trap();
  }
  return 0;
}
