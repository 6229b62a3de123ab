// The adapter on Windows: the VEPNA driver's device "\\.\VEPNA", opened for overlapped I/O,
// and its four buffered control requests. Every request is a DeviceIoControl on the
// caller's record: its OVERLAPPED carries the record's own manual-reset event, so a pending
// request is waited on through that event, and GetOverlappedResult fetches its byte count.
//
// Each record's OVERLAPPED is kept here for as long as the device is open: the system writes
// into it until the request completes, which may be after the caller stopped waiting.
#include <windows.h>

#include <winioctl.h>

#include <map>
#include <memory>
#include <mutex>

#include "adapter/adapter.h"

namespace kavlen {
namespace {

constexpr const char* kDevicePath = "\\\\.\\VEPNA";
constexpr DWORD kStartCode = 0x22000c;
constexpr DWORD kReadPacketCode = 0x220000;
constexpr DWORD kWritePacketCode = 0x220004;
constexpr DWORD kClearIrpCode = 0x220008;
// Functions 0 to 3 of an unknown device type, buffered, any access.
static_assert(kReadPacketCode ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kWritePacketCode ==
              CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kClearIrpCode == CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_ANY_ACCESS));
static_assert(kStartCode == CTL_CODE(FILE_DEVICE_UNKNOWN, 3, METHOD_BUFFERED, FILE_ANY_ACCESS));

class VepnaAdapter : public Adapter {
 public:
  explicit VepnaAdapter(HANDLE device) : device_(device) {}
  ~VepnaAdapter() override {
    // Requests still pending are cancelled and waited for, so that the system no longer
    // writes into their records or buffers once the device is gone.
    CancelIoEx(device_, nullptr);
    for (auto& [record, overlapped] : overlapped_) {
      DWORD bytes = 0;
      GetOverlappedResult(device_, overlapped.get(), &bytes, TRUE);
    }
    CloseHandle(device_);
  }

  IoResult Start(AdapterRecord& record) override {
    return Request(record, kStartCode, nullptr, 0, nullptr, 0);
  }

  IoResult ReadPacket(AdapterRecord& record, std::uint8_t* out, std::uint32_t capacity) override {
    return Request(record, kReadPacketCode, nullptr, 0, out, capacity);
  }

  IoResult WritePacket(AdapterRecord& record, const std::uint8_t* packet,
                       std::uint32_t length) override {
    return Request(record, kWritePacketCode, packet, length, nullptr, 0);
  }

  IoResult ClearIrp(AdapterRecord& record) override {
    return Request(record, kClearIrpCode, nullptr, 0, nullptr, 0);
  }

  std::uint32_t CompletedBytes(AdapterRecord& record) override {
    DWORD bytes = 0;
    if (!GetOverlappedResult(device_, OverlappedOf(record), &bytes, FALSE)) return 0;
    return bytes;
  }

 private:
  OVERLAPPED* OverlappedOf(AdapterRecord& record) {
    std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<OVERLAPPED>& slot = overlapped_[&record];
    if (!slot) slot = std::make_unique<OVERLAPPED>();
    return slot.get();
  }

  IoResult Request(AdapterRecord& record, DWORD code, const void* in, DWORD in_length, void* out,
                   DWORD out_length) {
    if (!record.valid()) return {IoStatus::kError, 0, ERROR_INVALID_HANDLE};
    OVERLAPPED* overlapped = OverlappedOf(record);
    *overlapped = OVERLAPPED{};
    overlapped->hEvent = reinterpret_cast<HANDLE>(record.event().waitable().handle);
    DWORD bytes = 0;
    if (DeviceIoControl(device_, code, const_cast<void*>(in), in_length, out, out_length, &bytes,
                        overlapped)) {
      return {IoStatus::kDone, bytes, 0};
    }
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      record.buffer = out;
      record.capacity = out_length;
      record.pending = {record.event().waitable().handle, false};
      return {IoStatus::kPending, 0, 0};
    }
    return {IoStatus::kError, bytes, static_cast<int>(error)};
  }

  HANDLE device_;
  std::mutex lock_;
  std::map<AdapterRecord*, std::unique_ptr<OVERLAPPED>> overlapped_;  // guarded by lock_
};

}  // namespace

std::unique_ptr<Adapter> OpenAdapterDevice(const std::string&, int* error) {
  *error = 0;
  HANDLE device =
      CreateFileA(kDevicePath, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    *error = static_cast<int>(GetLastError());
    return nullptr;
  }
  return std::make_unique<VepnaAdapter>(device);
}

}  // namespace kavlen
