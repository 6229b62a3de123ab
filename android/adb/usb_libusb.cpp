// Android devices on USB through libusb: the device list, the descriptors the core chooses
// the ADB interface from, and bulk transfers on its two pipes.
//
// A device is named by its place on the bus ("bus-port.port..."), which stays the same while
// it stays plugged in, and across replugging into the same port. The first device is the one
// at the lowest place (bus, then ports in order): libusb lists devices in the order it learnt of
// them, which changes whenever one is plugged in again, and the program must keep using the
// same phone. Reads ask for whole packets, because a device that sends more than the
// buffer holds makes the transfer fail; bytes beyond what the caller asked for are kept for
// its next read.
#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "android/adb/android_platform.h"

namespace kavlen {
namespace {

libusb_context* Context(int* error) {
  static std::once_flag once;
  static libusb_context* context = nullptr;
  static int result = 0;
  std::call_once(once, [] { result = libusb_init(&context); });
  *error = result;
  return result == 0 ? context : nullptr;
}

UsbEndpointKind KindOf(std::uint8_t attributes) {
  switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
      return UsbEndpointKind::kControl;
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
      return UsbEndpointKind::kIsochronous;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
      return UsbEndpointKind::kInterrupt;
    default:
      return UsbEndpointKind::kBulk;
  }
}

std::vector<UsbInterfaceInfo> InterfacesOf(libusb_device* device) {
  std::vector<UsbInterfaceInfo> interfaces;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != 0 &&
      libusb_get_config_descriptor(device, 0, &config) != 0)
    return interfaces;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& group = config->interface[i];
    for (int a = 0; a < group.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = group.altsetting[a];
      UsbInterfaceInfo info;
      info.number = d.bInterfaceNumber;
      info.alternate = d.bAlternateSetting;
      info.interface_class = d.bInterfaceClass;
      info.subclass = d.bInterfaceSubClass;
      info.protocol = d.bInterfaceProtocol;
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = d.endpoint[e];
        info.endpoints.push_back(
            {endpoint.bEndpointAddress, KindOf(endpoint.bmAttributes), endpoint.wMaxPacketSize});
      }
      interfaces.push_back(std::move(info));
    }
  }
  libusb_free_config_descriptor(config);
  return interfaces;
}

// The device's place: its bus number, then the port at each hub on the way.
std::vector<std::uint8_t> PlaceOf(libusb_device* device) {
  std::uint8_t ports[8];
  int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  std::vector<std::uint8_t> place(1 + static_cast<std::size_t>(depth > 0 ? depth : 0));
  place[0] = libusb_get_bus_number(device);
  std::copy(ports, ports + place.size() - 1, place.begin() + 1);
  return place;
}

std::string PathOf(libusb_device* device) {
  std::vector<std::uint8_t> place = PlaceOf(device);
  std::string path = std::to_string(place[0]) + "-";
  for (std::size_t i = 1; i < place.size(); ++i) {
    if (i > 1) path += '.';
    path += std::to_string(place[i]);
  }
  return path;
}

class DeviceList {
 public:
  explicit DeviceList(libusb_context* context) {
    count_ = libusb_get_device_list(context, &devices_);
  }
  ~DeviceList() {
    if (count_ >= 0) libusb_free_device_list(devices_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  ssize_t count() const { return count_; }
  libusb_device* at(ssize_t i) const { return devices_[i]; }

 private:
  libusb_device** devices_ = nullptr;
  ssize_t count_ = -1;
};

class LibusbTransport : public AndroidTransport {
 public:
  LibusbTransport(libusb_device_handle* handle, const AdbUsbPipes& pipes)
      : handle_(handle), pipes_(pipes) {}
  ~LibusbTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    int sent = 0;
    int result =
        libusb_bulk_transfer(handle_, pipes_.out, const_cast<std::uint8_t*>(data),
                             static_cast<int>(length), &sent, AdbTransferTimeoutMs(length));
    if (result != 0 || static_cast<std::uint32_t>(sent) != length) return false;
    if (!NeedsZeroLengthPacket(length, pipes_.out_max_packet)) return true;
    int none = 0;
    return libusb_bulk_transfer(handle_, pipes_.out, nullptr, 0, &none, AdbTransferTimeoutMs(0)) ==
           0;
  }

  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = TakeKept(buffer, length);
    if (*count == length || (*count > 0 && !kept_transfer_goes_on_)) return true;
    std::uint32_t want = length - *count;
    std::uint32_t packet = pipes_.in_max_packet ? pipes_.in_max_packet : 512;
    std::uint32_t whole = (want + packet - 1) / packet * packet;
    staging_.resize(whole);
    int got = 0;
    int result = libusb_bulk_transfer(handle_, pipes_.in, staging_.data(), static_cast<int>(whole),
                                      &got, AdbTransferTimeoutMs(want));
    // A time-out is no failure: the caller sees what arrived, often nothing, and reads again.
    if (result != 0 && result != LIBUSB_ERROR_TIMEOUT) return false;
    std::uint32_t arrived = static_cast<std::uint32_t>(got);
    std::uint32_t used = std::min(arrived, want);
    std::memcpy(buffer + *count, staging_.data(), used);
    *count += used;
    kept_.assign(staging_.begin() + used, staging_.begin() + arrived);
    // A buffer filled to the last byte may be followed by more of the same transfer.
    kept_transfer_goes_on_ = result == 0 && arrived == whole;
    return true;
  }

  bool Close() override {
    if (!handle_) return true;
    int result = libusb_release_interface(handle_, pipes_.interface_number);
    libusb_close(handle_);
    handle_ = nullptr;
    // An unplugged device has no interface left to release; that is a clean close too.
    return result == 0 || result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_NOT_FOUND;
  }

 private:
  std::uint32_t TakeKept(std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kept_.size()));
    std::memcpy(buffer, kept_.data(), n);
    kept_.erase(kept_.begin(), kept_.begin() + n);
    return n;
  }

  libusb_device_handle* handle_;
  AdbUsbPipes pipes_;
  std::vector<std::uint8_t> staging_;
  std::vector<std::uint8_t> kept_;
  bool kept_transfer_goes_on_ = false;
};

}  // namespace

namespace platform {

UsbDriverState CheckUsbDriver(SystemError* error) {
  int result = 0;
  if (Context(&result)) return UsbDriverState::kInstalled;
  *error = result;
  return UsbDriverState::kMissing;
}

UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error) {
  int result = 0;
  libusb_context* context = Context(&result);
  if (!context) {
    *error = result;
    return UsbSearchResult::kError;
  }
  DeviceList list(context);
  if (list.count() < 0) {
    *error = list.count();
    return UsbSearchResult::kError;
  }
  libusb_device* first = nullptr;
  std::vector<std::uint8_t> first_place;
  for (ssize_t i = 0; i < list.count(); ++i) {
    if (!ChooseAdbInterface(InterfacesOf(list.at(i)))) continue;
    std::vector<std::uint8_t> place = PlaceOf(list.at(i));
    if (first && place >= first_place) continue;
    first = list.at(i);
    first_place = std::move(place);
  }
  if (!first) return UsbSearchResult::kNone;
  *path = PathOf(first);
  return UsbSearchResult::kFound;
}

UsbOpenResult OpenUsbDevice(const std::string& path, std::unique_ptr<AndroidTransport>* transport,
                            SystemError* error) {
  int result = 0;
  libusb_context* context = Context(&result);
  *error = LIBUSB_ERROR_NO_DEVICE;
  if (!context) {
    *error = result;
    return UsbOpenResult::kNoHandle;
  }
  DeviceList list(context);
  for (ssize_t i = 0; i < list.count(); ++i) {
    if (PathOf(list.at(i)) != path) continue;
    std::optional<AdbUsbPipes> pipes = ChooseAdbInterface(InterfacesOf(list.at(i)));
    if (!pipes) return UsbOpenResult::kNoInterface;
    libusb_device_handle* handle = nullptr;
    result = libusb_open(list.at(i), &handle);
    if (result != 0) {
      *error = result;
      return UsbOpenResult::kNoHandle;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    result = libusb_claim_interface(handle, pipes->interface_number);
    if (result == 0 && pipes->alternate != 0)
      result = libusb_set_interface_alt_setting(handle, pipes->interface_number, pipes->alternate);
    if (result != 0) {
      *error = result;
      libusb_close(handle);
      return UsbOpenResult::kNoInterface;
    }
    *transport = std::make_unique<LibusbTransport>(handle, *pipes);
    return UsbOpenResult::kOpened;
  }
  return UsbOpenResult::kNoHandle;
}

}  // namespace platform
}  // namespace kavlen
