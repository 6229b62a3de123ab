// Installing the phone application against a device whose answers are well framed but whose
// contents come from the input: OKAY, CLSE, WRTE with any payload (also longer than the
// program's buffers), time-outs and stray headers, in any order. The stat and push replies
// are gathered into fixed buffers that must never be written past, and the install must end
// once the device stops answering.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/provisioning.h"
#include "process/state.h"

namespace {

using namespace kavlen;

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every header read is answered with a message the input chooses, addressed to the stream
// the program has open; the payload read that follows gets that message's payload.
class FuzzDevice : public AndroidTransport {
 public:
  FuzzDevice(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (!payload_.empty()) {
      std::size_t n = std::min<std::size_t>(length, payload_.size());
      std::memcpy(buffer, payload_.data(), n);
      payload_.erase(payload_.begin(), payload_.begin() + static_cast<std::ptrdiff_t>(n));
      *count = static_cast<std::uint32_t>(n);
      return true;
    }
    if (at_ >= size_) return false;  // the device is gone
    if (length != kAdbHeaderSize) return true;
    std::uint8_t choice = Next();
    std::uint32_t command = kAdbOkay;
    switch (choice % 6) {
      case 0:
        command = kAdbOkay;
        break;
      case 1:
        command = kAdbClse;
        break;
      case 2:
        command = kAdbWrte;
        break;
      case 3:
        return true;  // timed out
      case 4:
        command = Next() | Next() << 8 | Next() << 16 | static_cast<std::uint32_t>(Next()) << 24;
        break;
      default:
        command = kAdbWrte;
        break;
    }
    std::uint32_t arg1 = choice & 0x80 ? Next() : AndroidDevice.LocalId.load();
    if (command == kAdbWrte) {
      std::size_t n = (Next() | Next() << 8) % 6000;
      for (std::size_t i = 0; i < n && at_ < size_; ++i) payload_.push_back(Next());
    }
    std::uint8_t header[kAdbHeaderSize];
    Put32(header, command);
    Put32(header + 4, 1);
    Put32(header + 8, arg1);
    Put32(header + 12, static_cast<std::uint32_t>(payload_.size()));
    Put32(header + 16, AdbDataCheck(payload_.data(), payload_.size()));
    Put32(header + 20, command ^ 0xFFFFFFFFu);
    std::memcpy(buffer, header, kAdbHeaderSize);
    *count = kAdbHeaderSize;
    return true;
  }
  bool Close() override { return true; }

 private:
  std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::vector<std::uint8_t> payload_;
};

void NoPause(std::uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kavlen-sync-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream package(folder / "Kavlen_Android.apk", std::ios::binary);
  std::vector<char> bytes(5000, 'k');
  package.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  AndroidFilesFolder = folder.string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SetAndroidPause(&NoPause);
  KeepRunning = true;
  AndroidDevice.LocalId = 0;
  AndroidDevice.RemoteId = 0;
  AndroidDevice.transport = std::make_unique<FuzzDevice>(data, size);
  AndroidDeviceOpen = true;
  AdbConnected = true;

  InstallApp();

  AndroidDevice.transport.reset();
  AndroidDeviceOpen = false;
  AdbConnected = false;
  return 0;
}
