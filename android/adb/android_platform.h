// What the Android link needs from the operating system, in the link's own words: is there
// a way to reach Android devices over USB at all, which device is the first one, open it,
// open a device reached over TCP, and list and end processes (a running adb server holds the
// device). The platform files only translate these calls; every rule (which interface is
// ADB's, what the user is told, how often to retry) lives in the core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "android/adb/android_device.h"

namespace kavlen {

// A system error code as the platform reports it; shown to the user in decimal.
using SystemError = std::int64_t;

enum class UsbDriverState {
  kInstalled,  // Android devices can be driven (present or not)
  kMissing,    // nothing on this system can drive an Android device
  kError,      // the check itself failed; the error says why
};

enum class UsbSearchResult {
  kFound,  // `path` names the first Android device
  kNone,   // no Android device is attached
  kError,  // the device list could not be read; asking again may succeed
};

enum class UsbOpenResult {
  kOpened,
  kNoHandle,     // the device could not be opened at all
  kNoInterface,  // opened, but its ADB interface or pipes could not be set up
};

// Endpoints and interfaces as the USB descriptors give them, so that the core can choose.
enum class UsbEndpointKind { kControl, kIsochronous, kBulk, kInterrupt };

struct UsbEndpointInfo {
  std::uint8_t address = 0;  // bit 7 set: IN (device to host)
  UsbEndpointKind kind = UsbEndpointKind::kBulk;
  std::uint16_t max_packet = 0;
};

struct UsbInterfaceInfo {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<UsbEndpointInfo> endpoints;
};

// The pipes of a device's ADB interface.
struct AdbUsbPipes {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  std::uint16_t in_max_packet = 0;
  std::uint16_t out_max_packet = 0;
};

// The ADB interface among a device's interfaces: the first of class 0xFF, subclass 0x42,
// protocol 0x01 with one bulk IN and one bulk OUT pipe. An interrupt pipe beside them is
// allowed; any other pipe kind, or a missing bulk pipe, disqualifies the interface.
std::optional<AdbUsbPipes> ChooseAdbInterface(const std::vector<UsbInterfaceInfo>& interfaces);

struct ProcessEntry {
  std::uint64_t id = 0;
  std::string name;  // the executable's base name as the system lists it
};

class AndroidPlatform {
 public:
  virtual ~AndroidPlatform() = default;

  virtual UsbDriverState CheckUsbDriver(SystemError* error) = 0;
  // Only the first Android device is ever used.
  virtual UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error) = 0;
  // Opens the device `path` names, with its ADB interface claimed.
  virtual UsbOpenResult OpenUsbDevice(const std::string& path,
                                      std::unique_ptr<AndroidTransport>* transport,
                                      SystemError* error) = 0;
  // Opens a TCP stream to an ADB device (emulator, Wi-Fi debugging), giving up after
  // `timeout_ms`. Null on failure, with the error.
  virtual std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host,
                                                          std::uint16_t port,
                                                          std::uint32_t timeout_ms,
                                                          SystemError* error) = 0;

  // Running processes; false when the list cannot be read.
  virtual bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error) = 0;
  // Ends the process at once. False when it could not be ended.
  virtual bool EndProcess(std::uint64_t id) = 0;
};

// The platform of this run: the one set with SetAndroidPlatform, else the operating
// system's own.
AndroidPlatform& CurrentAndroidPlatform();
// Tests install a fake; null puts the operating system's own back.
void SetAndroidPlatform(AndroidPlatform* platform);

// The operating system's own pieces, defined by the platform files of this build.
namespace platform {
UsbDriverState CheckUsbDriver(SystemError* error);
UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error);
UsbOpenResult OpenUsbDevice(const std::string& path, std::unique_ptr<AndroidTransport>* transport,
                            SystemError* error);
std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                std::uint32_t timeout_ms, SystemError* error);
// How a TCP device link ends. What was written last (at shutdown, the close of each connection
// still open on the phone) must reach the device, but a socket closed while bytes from the
// device lie unread resets the connection, and a device that meets the reset may drop what it
// had not read yet. So the program ends its sending first, and reads away what the device still
// sends until it ends its side too, or for this long at most.
inline constexpr std::uint64_t kTcpCloseDrainMs = 1000;
bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error);
bool EndProcess(std::uint64_t id);
}  // namespace platform

}  // namespace kavlen
