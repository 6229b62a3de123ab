// The one Android device of the run: its transport (USB bulk pipes, or ADB over TCP), the
// ADB stream state, and the two flags that every stream loop tests before each read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kavlen {

// One ADB device's pipes. Write sends one whole transfer; Read makes one transfer of up to
// `length` bytes, bounded in time, and stores what arrived in `count`.
// Implementations must be safe for one reader and one writer at a time on different threads.
class AndroidTransport {
 public:
  virtual ~AndroidTransport() = default;
  virtual bool Write(const std::uint8_t* data, std::uint32_t length) = 0;
  virtual bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) = 0;
  // Releases the pipes. False when a handle could not be closed.
  virtual bool Close() = 0;
};

struct AndroidDeviceRecord {
  std::unique_ptr<AndroidTransport> transport;
  // Keeps a message header and its payload together on the OUT pipe, and the OKAYs of the
  // receive loop between whole messages.
  std::mutex AdbWriteLock;
  std::atomic<std::uint32_t> LocalId{0};   // the program's id of the current stream
  std::atomic<std::uint32_t> RemoteId{0};  // the device's id of the current stream
  std::atomic<std::uint32_t> bytes_written{0};
  std::atomic<std::uint32_t> bytes_read{0};
};

extern AndroidDeviceRecord AndroidDevice;
extern std::atomic<bool> AndroidDeviceOpen;
extern std::atomic<bool> AdbConnected;

// One OUT transfer. A failure clears AndroidDeviceOpen and AdbConnected.
bool UsbWrite(const std::uint8_t* data, std::uint32_t length);
// One IN transfer into `buffer`; the count read goes to `count`.
bool UsbRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);

}  // namespace kavlen
