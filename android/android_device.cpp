#include "android/android_device.h"

namespace kavlen {

AndroidDeviceRecord AndroidDevice;
std::atomic<bool> AndroidDeviceOpen{false};
std::atomic<bool> AdbConnected{false};

namespace {
void TransferFailed() {
  AndroidDeviceOpen = false;
  AdbConnected = false;
}
}  // namespace

bool UsbWrite(const std::uint8_t* data, std::uint32_t length) {
  AndroidTransport* transport = AndroidDevice.transport.get();
  if (!transport || !transport->Write(data, length)) {
    TransferFailed();
    return false;
  }
  AndroidDevice.bytes_written = length;
  return true;
}

bool UsbRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  *count = 0;
  AndroidTransport* transport = AndroidDevice.transport.get();
  if (!transport) {
    TransferFailed();
    return false;
  }
  if (!transport->Read(buffer, length, count)) {
    // A time-out is not a failure of the device: the transport reports it as a short read.
    TransferFailed();
    return false;
  }
  AndroidDevice.bytes_read = *count;
  return true;
}

}  // namespace kavlen
