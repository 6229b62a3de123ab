// The one Android device of the run: its transport (USB bulk pipes, or ADB over TCP), the
// ADB stream state, and the two flags that every stream loop tests before each read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kavlen {

// One ADB device's pipes. Write sends one whole transfer; Read makes one transfer of up to
// `length` bytes, bounded in time, and stores what arrived in `count`.
// Implementations must be safe for one reader and one writer at a time on different threads.
class AndroidTransport {
 public:
  virtual ~AndroidTransport() = default;
  virtual bool Write(const std::uint8_t* data, std::uint32_t length) = 0;
  virtual bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) = 0;
  // One ADB message: its header and then its payload (none when `payload_length` is 0), as
  // two transfers. A stream transport may send both in one write.
  virtual bool WriteMessage(const std::uint8_t* header, std::uint32_t header_length,
                            const std::uint8_t* payload, std::uint32_t payload_length) {
    return Write(header, header_length) && (payload_length == 0 || Write(payload, payload_length));
  }
  // Releases the pipes. False when a handle could not be closed.
  virtual bool Close() = 0;
};

struct AndroidDeviceRecord {
  // Replaced only under AdbWriteLock, by connect and close on the link supervisor thread;
  // writers use it only inside the lock, and the supervisor is its only reader.
  std::unique_ptr<AndroidTransport> transport;
  // Keeps a message header and its payload together on the OUT pipe, and the OKAYs of the
  // receive loop between whole messages.
  std::mutex AdbWriteLock;
  std::atomic<std::uint32_t> LocalId{0};   // the program's id of the current stream
  std::atomic<std::uint32_t> RemoteId{0};  // the device's id of the current stream
  // The largest payload the device takes in one message, as its CNXN said (0 before one).
  std::atomic<std::uint32_t> MaxPayload{0};
  std::atomic<std::uint32_t> bytes_written{0};
  std::atomic<std::uint32_t> bytes_read{0};
};

extern AndroidDeviceRecord AndroidDevice;
extern std::atomic<bool> AndroidDeviceOpen;
extern std::atomic<bool> AdbConnected;

// One OUT transfer. A failure clears AndroidDeviceOpen and AdbConnected.
bool UsbWrite(const std::uint8_t* data, std::uint32_t length);
// A message's header and payload, as UsbWrite would send them one after the other.
bool UsbWriteMessage(const std::uint8_t* header, std::uint32_t header_length,
                     const std::uint8_t* payload, std::uint32_t payload_length);
// One IN transfer into `buffer`; the count read goes to `count`. A transfer that timed out
// succeeds with what arrived (often 0 bytes) and leaves the flags alone; any other failure
// clears AndroidDeviceOpen and AdbConnected.
bool UsbRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);

// Time allowed for one transfer of `length` bytes: 10 ms a byte and 500 ms more, so a
// 24-byte header gets 740 ms and a 4096-byte payload 41,460 ms.
std::uint32_t AdbTransferTimeoutMs(std::uint32_t length);
// A bulk OUT transfer that fills its last packet exactly is ended with a zero-length packet,
// so that the device sees where the transfer stops.
bool NeedsZeroLengthPacket(std::uint32_t length, std::uint16_t max_packet);

// Which device the link uses, set once from the command line before the link starts:
// empty = the first Android device on USB; "host:port" = a device reached over TCP
// (an emulator, or a phone with debugging over Wi-Fi). "[v6 address]:port" also works.
extern std::string AndroidDeviceAddress;
// True when `text` is a host and a port 1..65535 separated by the last colon.
bool ParseAndroidDeviceAddress(std::string_view text, std::string* host, std::uint16_t* port);
// Folder holding Kavlen_Android.apk and AndroidDrivers.htm; empty = the program's own folder.
extern std::string AndroidFilesFolder;
// AndroidFilesFolder, or the program's folder, followed by the separator and `name`.
std::string AndroidFilePath(std::string_view name);

// Attempts left to end a running adb server are counted across connects; starts at 1.
extern std::atomic<std::int32_t> AdbKillAttempts;

// Ends a running adb server, finds and opens the device, and resets the stream ids.
bool ConnectAndroidDevice();
// True when everything closed, or nothing was open.
bool CloseAndroidDevice();
// Error box: `text`, then the code in decimal and the advice to contact support.
void ShowAndroidError(std::string_view text, std::int64_t code);
// True when no adb server runs any more; false after the attempts ran out.
bool StopRunningAdb();
bool IsAdbRunning();
// The program's own rule for which process is an adb server.
bool IsAdbProcessName(std::string_view name);

inline constexpr int kDriverMissingDialog = 130;
inline constexpr int kDeviceNotFoundDialog = 131;
// Shows help dialog 130 or 131 until the user picks "Try Again" or "Exit Kavlen".
void AndroidHelpDialog(int id);

// The link's fixed pauses (500 ms before an ADB reply, 1000 ms after ending adb). Tests
// replace the sleep; null puts the real sleep back.
using AndroidPauseFunction = void (*)(std::uint32_t ms);
void SetAndroidPause(AndroidPauseFunction pause);
void AndroidPause(std::uint32_t ms);

// Closes the transport and puts the record, the flags and AdbKillAttempts back to their
// start values. For tests, with no other thread using the device.
void ResetAndroidDevice();

}  // namespace kavlen
