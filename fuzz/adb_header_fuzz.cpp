// The ADB layer's readers fed from arbitrary device bytes: the handshake reply, the answer
// to an OPEN, foreign headers, and a stream drained to its end. Each read takes the next
// bytes of the input as one transfer, or times out, or comes back short, as a control byte
// says; when the input runs out the device is gone. Nothing may be read or written past a
// buffer, and a drain never holds more than its collection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "fuzz/adb_key_fuzz_support.h"
#include "process/state.h"

namespace {

using namespace kavlen;

class FuzzTransport : public AndroidTransport {
 public:
  FuzzTransport(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (at_ >= size_) return false;
    std::uint8_t control = data_[at_++];
    std::size_t left = size_ - at_;
    std::size_t n = 0;
    switch (control % 4) {
      case 0:
        return true;  // timed out
      case 1:
        n = left ? data_[at_++] % (length + 1) : 0;  // a short transfer
        left = size_ - at_;
        break;
      default:
        n = length;
        break;
    }
    n = std::min(n, left);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    *count = static_cast<std::uint32_t>(n);
    return true;
  }
  bool Close() override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void NoPause(std::uint32_t) {}

void Connect(const std::uint8_t* data, std::size_t size) {
  AndroidDevice.transport = std::make_unique<FuzzTransport>(data, size);
  AndroidDeviceOpen = true;
  AdbConnected = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzAdbKey();  // a handshake led into AUTH signs with the run's own key
  SetAndroidPause(&NoPause);
  KeepRunning = true;
  AndroidDevice.LocalId = 0;
  AndroidDevice.RemoteId = 0;

  if (size >= kAdbHeaderSize) {
    std::uint8_t again[kAdbHeaderSize];
    EncodeAdbHeader(DecodeAdbHeader(data), again);
    if (std::memcmp(again, data, kAdbHeaderSize) != 0) std::abort();
  }

  Connect(data, size);
  AdbHandshake();
  Connect(data, size);
  static const std::uint8_t kService[] = "tcp:4779";
  AdbOpenStream(kService, sizeof kService);
  AdbAwaitReply();
  AdbWriteAwaitOkay(kService, sizeof kService);
  if (AdbCollectOutput(true).size() > kAdbCollectCapacity) std::abort();
  if (AdbCollectOutput(false).size() > kAdbCollectCapacity) std::abort();

  AndroidDevice.transport.reset();
  AndroidDeviceOpen = false;
  AdbConnected = false;
  return 0;
}
