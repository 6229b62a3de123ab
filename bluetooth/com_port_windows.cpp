// The COM port on Windows: the virtual serial port that the Bluetooth stack made for the
// connection, opened for overlapped I/O so that one read and one write may be outstanding at
// the same time on the one handle, each with a request record and an event of its own.
//
// Only the time-outs are set. The port is a Bluetooth channel, not a line: no speed, byte
// format, handshake (SetCommState), buffer sizes (SetupComm) or purge, which such ports ignore
// or refuse, and a refusal would only lose a working link.
//
// Every request that was started is finished before its buffer and record are let go: when a
// wait ends other than by the request's own event (StopEvent, or Cancel from the teardown), the
// request is cancelled and its completion waited for, so the system never writes into a buffer
// or record that has been handed back.
#include <windows.h>

#include "base/event.h"
#include "bluetooth/serial_port.h"
#include "bluetooth/serial_windows.h"
#include "process/state.h"

namespace kavlen {

namespace {

class WindowsComDevice final : public ComDevice {
 public:
  explicit WindowsComDevice(HANDLE handle)
      : handle_(handle),
        read_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        write_event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        cancel_(Event::Mode::kManualReset) {}

  ~WindowsComDevice() override {
    CloseHandle(handle_);
    if (read_event_) CloseHandle(read_event_);
    if (write_event_) CloseHandle(write_event_);
  }

  bool valid() const { return read_event_ && write_event_ && cancel_.valid(); }

  std::int32_t Read(std::uint8_t* buffer, std::uint32_t max) override {
    if (max == 0) return 0;
    if (cancel_.IsSet()) return -1;
    OVERLAPPED request{};
    request.hEvent = read_event_;
    ResetEvent(read_event_);
    DWORD got = 0;
    if (ReadFile(handle_, buffer, max, &got, &request)) return static_cast<std::int32_t>(got);
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    // The time-outs end the read within kComReadTimeoutMs; Cancel ends it at once.
    if (!Finish(&request, read_event_, false, &got)) return -1;
    return static_cast<std::int32_t>(got);
  }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    if (cancel_.IsSet()) return false;
    OVERLAPPED request{};
    request.hEvent = write_event_;
    ResetEvent(write_event_);
    DWORD done = 0;
    if (WriteFile(handle_, data, length, &done, &request)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    return Finish(&request, write_event_, true, &done);
  }

  void Cancel() override { cancel_.Set(); }

 private:
  // Waits for a pending request. False when it failed, or when Cancel (or, for a write,
  // StopEvent) ended the wait; the request is then cancelled and has completed on return.
  bool Finish(OVERLAPPED* request, HANDLE event, bool with_stop, DWORD* count) {
    const Waitable done{reinterpret_cast<NativeHandle>(event), false};
    int woke = with_stop ? WaitAny({done, cancel_.waitable(), StopEvent().waitable()}, kInfinite)
                         : WaitAny({done, cancel_.waitable()}, kInfinite);
    if (woke != 0) {
      CancelIoEx(handle_, request);
      GetOverlappedResult(handle_, request, count, TRUE);
      return false;
    }
    // A request that ended in an error is no success, whatever woke the wait.
    return GetOverlappedResult(handle_, request, count, FALSE) != 0;
  }

  HANDLE handle_;
  HANDLE read_event_;   // PortReadEvent
  HANDLE write_event_;  // PortWriteEvent
  Event cancel_;
};

}  // namespace

std::string ComDevicePath(const std::string& name) {
  return "\\\\.\\" + name;
}

COMMTIMEOUTS LinkComTimeouts() {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kComReadTimeoutMs;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  return timeouts;
}

std::unique_ptr<ComDevice> WrapComHandle(HANDLE handle) {
  auto device = std::make_unique<WindowsComDevice>(handle);
  if (!device->valid()) return nullptr;
  return device;
}

std::unique_ptr<ComDevice> OpenComDevice(const std::string& name) {
  HANDLE handle = CreateFileA(ComDevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  COMMTIMEOUTS timeouts = LinkComTimeouts();
  SetCommTimeouts(handle, &timeouts);  // a port that refuses them still carries the link
  return WrapComHandle(handle);
}

}  // namespace kavlen
