// Android devices on USB through the setup API and WinUSB, or through the Android USB
// driver's own bulk pipe files where WinUSB does not drive the device.
//
// A device is named by its interface path in the Android device interface class
// {F72FE0D4-CBCB-407D-8814-9ED673D0DD6B}; only the first device of the class is ever used.
// The WinUSB back-end reads the interface's pipes and lets the core choose the ADB pipes; the
// pipe-file back-end sends the driver's two transfer requests on "<path>\BulkRead" and
// "<path>\BulkWrite".
#include <windows.h>

#include <initguid.h>
#include <setupapi.h>
#include <winusb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "base/unique_handle_windows.h"
#include "process/state.h"

namespace kavlen {
namespace {

DEFINE_GUID(kAndroidInterfaceClass, 0xF72FE0D4, 0xCBCB, 0x407D, 0x88, 0x14, 0x9E, 0xD6, 0x73, 0xD0,
            0xDD, 0x6B);

// The pipe-file driver's transfer requests.
constexpr DWORD kBulkReadCode = 0x22403A;
constexpr DWORD kBulkWriteCode = 0x22803C;
// The pipe-file driver's write time-out, fixed by its interface.
constexpr DWORD kPipeWriteTimeoutMs = 500;

class DeviceSet {
 public:
  explicit DeviceSet(DWORD flags)
      : set_(SetupDiGetClassDevsA(&kAndroidInterfaceClass, nullptr, nullptr, flags)) {}
  ~DeviceSet() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

UsbEndpointKind KindOf(USBD_PIPE_TYPE type) {
  switch (type) {
    case UsbdPipeTypeControl:
      return UsbEndpointKind::kControl;
    case UsbdPipeTypeIsochronous:
      return UsbEndpointKind::kIsochronous;
    case UsbdPipeTypeInterrupt:
      return UsbEndpointKind::kInterrupt;
    default:
      return UsbEndpointKind::kBulk;
  }
}

// The interface WinUSB drives, as the core's chooser reads it; a pipe whose query fails is
// left out.
UsbInterfaceInfo InterfaceOf(WINUSB_INTERFACE_HANDLE usb, const USB_INTERFACE_DESCRIPTOR& d) {
  UsbInterfaceInfo info;
  info.number = d.bInterfaceNumber;
  info.alternate = d.bAlternateSetting;
  info.interface_class = d.bInterfaceClass;
  info.subclass = d.bInterfaceSubClass;
  info.protocol = d.bInterfaceProtocol;
  for (UCHAR i = 0; i < d.bNumEndpoints; ++i) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!WinUsb_QueryPipe(usb, 0, i, &pipe)) continue;
    info.endpoints.push_back({pipe.PipeId, KindOf(pipe.PipeType), pipe.MaximumPacketSize});
  }
  return info;
}

class WinUsbTransport : public AndroidTransport {
 public:
  WinUsbTransport(HANDLE device, WINUSB_INTERFACE_HANDLE usb, const AdbUsbPipes& pipes)
      : device_(device), usb_(usb), pipes_(pipes) {}
  ~WinUsbTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    if (!SetTimeout(pipes_.out, AdbTransferTimeoutMs(length))) return false;
    ULONG written = 0;
    if (!WinUsb_WritePipe(usb_, pipes_.out, const_cast<PUCHAR>(data), length, &written, nullptr) ||
        written != length)
      return false;
    if (!NeedsZeroLengthPacket(length, pipes_.out_max_packet)) return true;
    return WinUsb_WritePipe(usb_, pipes_.out, nullptr, 0, &written, nullptr) != 0;
  }

  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (!SetTimeout(pipes_.in, AdbTransferTimeoutMs(length))) return false;
    // WinUSB keeps what a device sent beyond the buffer for the next read (raw I/O is off).
    ULONG read = 0;
    if (WinUsb_ReadPipe(usb_, pipes_.in, buffer, length, &read, nullptr)) {
      *count = read;
      return true;
    }
    // A time-out is no failure: the caller sees what arrived, often nothing, and reads again.
    if (GetLastError() == ERROR_SEM_TIMEOUT) {
      *count = read;
      return true;
    }
    return false;
  }

  bool Close() override {
    if (!usb_) return true;
    bool freed = WinUsb_Free(usb_) != 0;
    usb_ = nullptr;
    bool closed = device_.Close();
    return freed && closed;
  }

 private:
  bool SetTimeout(UCHAR pipe, ULONG ms) {
    return WinUsb_SetPipePolicy(usb_, pipe, PIPE_TRANSFER_TIMEOUT, sizeof ms, &ms) != 0;
  }

  UniqueHandle device_;
  WINUSB_INTERFACE_HANDLE usb_;
  AdbUsbPipes pipes_;
};

// The pipe-file driver's transfer record: time-out, length, and the data's address.
#pragma pack(push, 1)
struct PipeTransfer {
  std::uint32_t timeout_ms;
  std::uint32_t length;
  std::uint64_t address;
};
#pragma pack(pop)
static_assert(sizeof(PipeTransfer) == 16);

class PipeFileTransport : public AndroidTransport {
 public:
  PipeFileTransport(HANDLE device, HANDLE read, HANDLE write, HANDLE read_event, HANDLE write_event)
      : device_(device),
        read_(read),
        write_(write),
        read_event_(read_event),
        write_event_(write_event) {}
  ~PipeFileTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    OVERLAPPED record{};
    record.hEvent = write_event_.get();
    ResetEvent(record.hEvent);
    PipeTransfer transfer{kPipeWriteTimeoutMs, length, reinterpret_cast<std::uintptr_t>(data)};
    DWORD written = 0;
    DWORD bytes = 0;
    if (!DeviceIoControl(write_.get(), kBulkWriteCode, &transfer, sizeof transfer, &written,
                         sizeof written, &bytes, &record)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      HANDLE waits[] = {record.hEvent, reinterpret_cast<HANDLE>(StopEvent().waitable().handle)};
      if (WaitForMultipleObjects(2, waits, FALSE, kPipeWriteTimeoutMs) != WAIT_OBJECT_0) {
        // The request still refers to this record and the count: it is ended before they go.
        CancelIoEx(write_.get(), &record);
        GetOverlappedResult(write_.get(), &record, &bytes, TRUE);
        return false;
      }
      if (!GetOverlappedResult(write_.get(), &record, &bytes, FALSE)) return false;
    }
    return written == length;
  }

  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    OVERLAPPED record{};
    record.hEvent = read_event_.get();
    ResetEvent(record.hEvent);
    PipeTransfer transfer{AdbTransferTimeoutMs(length), 0, 0};
    DWORD bytes = 0;
    if (DeviceIoControl(read_.get(), kBulkReadCode, &transfer, sizeof transfer, buffer, length,
                        &bytes, &record)) {
      if (bytes != length) GetOverlappedResult(read_.get(), &record, &bytes, FALSE);
      *count = bytes;
      return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) return false;
    bool done = GetOverlappedResult(read_.get(), &record, &bytes, TRUE) != 0;
    *count = bytes;
    return done;
  }

  bool Close() override {
    read_event_.Close();
    write_event_.Close();
    read_.Close();
    write_.Close();
    return device_.Close();
  }

 private:
  UniqueHandle device_;
  UniqueHandle read_;
  UniqueHandle write_;
  UniqueHandle read_event_;
  UniqueHandle write_event_;
};

HANDLE OpenFile(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

UsbOpenResult OpenPipeFiles(const std::string& path, UniqueHandle* device,
                            std::unique_ptr<AndroidTransport>* transport, SystemError* error) {
  UniqueHandle read(OpenFile(path + "\\BulkRead"));
  UniqueHandle write(OpenFile(path + "\\BulkWrite"));
  UniqueHandle read_event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle write_event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!read.valid() || !write.valid() || !read_event.valid() || !write_event.valid()) {
    *error = GetLastError();
    return UsbOpenResult::kNoInterface;
  }
  *transport =
      std::make_unique<PipeFileTransport>(device->release(), read.release(), write.release(),
                                          read_event.release(), write_event.release());
  return UsbOpenResult::kOpened;
}

}  // namespace

namespace platform {

UsbDriverState CheckUsbDriver(SystemError* error) {
  // Without DIGCF_PRESENT, devices that were attached once count: the driver is installed.
  DeviceSet set(DIGCF_DEVICEINTERFACE);
  if (!set.valid()) {
    *error = GetLastError();
    return UsbDriverState::kError;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kAndroidInterfaceClass, 0, &data))
    return UsbDriverState::kInstalled;
  *error = GetLastError();
  return *error == ERROR_NO_MORE_ITEMS ? UsbDriverState::kMissing : UsbDriverState::kError;
}

UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error) {
  DeviceSet set(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (!set.valid()) {
    *error = GetLastError();
    return UsbSearchResult::kError;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kAndroidInterfaceClass, 0, &data)) {
    *error = GetLastError();
    return *error == ERROR_NO_MORE_ITEMS ? UsbSearchResult::kNone : UsbSearchResult::kError;
  }
  DWORD size = 0;
  SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &size, nullptr);
  if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    *error = GetLastError();
    return UsbSearchResult::kError;
  }
  std::vector<std::uint8_t> buffer(size);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, size, nullptr, nullptr)) {
    *error = GetLastError();
    return UsbSearchResult::kError;
  }
  *path = detail->DevicePath;
  return UsbSearchResult::kFound;
}

UsbOpenResult OpenUsbDevice(const std::string& path, std::unique_ptr<AndroidTransport>* transport,
                            SystemError* error) {
  UniqueHandle device(OpenFile(path));
  if (!device.valid()) {
    *error = GetLastError();
    return UsbOpenResult::kNoHandle;
  }
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  if (!WinUsb_Initialize(device.get(), &usb)) {
    *error = GetLastError();
    // Not driven by WinUSB: the Android USB driver's pipe files carry the transfers.
    if (*error == ERROR_INVALID_FUNCTION) return OpenPipeFiles(path, &device, transport, error);
    return UsbOpenResult::kNoInterface;
  }
  USB_INTERFACE_DESCRIPTOR descriptor{};
  std::optional<AdbUsbPipes> pipes;
  if (WinUsb_QueryInterfaceSettings(usb, 0, &descriptor)) {
    pipes = ChooseAdbInterface({InterfaceOf(usb, descriptor)});
    *error = ERROR_INVALID_FUNCTION;
  } else {
    *error = GetLastError();
  }
  if (!pipes) {
    WinUsb_Free(usb);
    return UsbOpenResult::kNoInterface;
  }
  *transport = std::make_unique<WinUsbTransport>(device.release(), usb, *pipes);
  return UsbOpenResult::kOpened;
}

}  // namespace platform
}  // namespace kavlen
