/*
 * Routes what the Android link asks of the operating system: a call made through
 * CurrentAndroidPlatform goes to the installed replacement if one is set, else to the functions of
 * the platform namespace. Choosing the ADB interface is kept apart from that routing, since
 * ChooseAdbInterface works only on descriptor data handed to it and opens no device.
 */
#include "android/adb/android_platform.h"

#include <atomic>

namespace kavlen {
namespace {

constexpr std::uint8_t kAdbClass = 0xFF;
constexpr std::uint8_t kAdbSubclass = 0x42;
constexpr std::uint8_t kAdbProtocol = 0x01;

// Forwards to the platform files of this build.
class SystemAndroidPlatform : public AndroidPlatform {
 public:
  UsbDriverState CheckUsbDriver(SystemError* error) override {
    return platform::CheckUsbDriver(error);
  }
  UsbSearchResult FindFirstUsbDevice(std::string* path, SystemError* error) override {
    return platform::FindFirstUsbDevice(path, error);
  }
  UsbOpenResult OpenUsbDevice(const std::string& path, std::unique_ptr<AndroidTransport>* transport,
                              SystemError* error) override {
    return platform::OpenUsbDevice(path, transport, error);
  }
  std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                  std::uint32_t timeout_ms,
                                                  SystemError* error) override {
    return platform::OpenTcpDevice(host, port, timeout_ms, error);
  }
  bool ListProcesses(std::vector<ProcessEntry>* processes, SystemError* error) override {
    return platform::ListProcesses(processes, error);
  }
  bool EndProcess(std::uint64_t id) override { return platform::EndProcess(id); }
};

// Not owned: nothing here deletes the object, so an installed platform must outlive its use.
std::atomic<AndroidPlatform*> installed{nullptr};

}  // namespace

AndroidPlatform& CurrentAndroidPlatform() {
  static SystemAndroidPlatform system;
  // Loaded once, so the test and the dereference below see the same pointer even if another thread
  // swaps it in between.
  AndroidPlatform* chosen = installed.load();
  return chosen ? *chosen : system;
}

void SetAndroidPlatform(AndroidPlatform* platform) {
  installed = platform;
}

std::optional<AdbUsbPipes> ChooseAdbInterface(const std::vector<UsbInterfaceInfo>& interfaces) {
  for (const UsbInterfaceInfo& candidate : interfaces) {
    // All three numbers must match, because class 0xFF alone only says that the interface is
    // vendor-specific.
    if (candidate.interface_class != kAdbClass || candidate.subclass != kAdbSubclass ||
        candidate.protocol != kAdbProtocol)
      continue;
    AdbUsbPipes pipes;
    pipes.interface_number = candidate.number;
    pipes.alternate = candidate.alternate;
    bool have_in = false;
    bool have_out = false;
    bool usable = true;
    for (const UsbEndpointInfo& endpoint : candidate.endpoints) {
      if (endpoint.kind == UsbEndpointKind::kInterrupt) continue;  // recorded, never used
      if (endpoint.kind != UsbEndpointKind::kBulk) {
        usable = false;
        break;
      }
      if (endpoint.address & 0x80) {
        // The first bulk pipe of each direction wins and later ones are passed over: endpoints
        // 0x81, 0x02, 0x83 give in 0x81 and out 0x02.
        if (!have_in) {
          pipes.in = endpoint.address;
          pipes.in_max_packet = endpoint.max_packet;
        }
        have_in = true;
      } else {
        if (!have_out) {
          pipes.out = endpoint.address;
          pipes.out_max_packet = endpoint.max_packet;
        }
        have_out = true;
      }
    }
    // A candidate that falls short does not end the search; a later interface or alternate setting
    // may still qualify.
    if (usable && have_in && have_out) return pipes;
  }
  return std::nullopt;
}

}  // namespace kavlen
