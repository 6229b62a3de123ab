// ADB over a TCP stream with Winsock (emulators, debugging over Wi-Fi): the same messages as on
// USB, with the stream cut back into the transfers the ADB layer reads. A read waits for its
// whole length; when nothing at all arrives in the transfer time-out, it reports an empty
// read, as a USB pipe does. A transfer that stops half way cannot be resumed on a stream, so
// it fails.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "android/adb/adb.h"
#include "android/adb/android_platform.h"
#include "base/event.h"

namespace kavlen {
namespace {

// Winsock is started once for the process and left running until it ends.
bool StartWinsock(SystemError* error) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) *error = started;
  return started == 0;
}

enum class Ready { kReady, kTimedOut, kFailed };

Ready WaitUntil(SOCKET socket, short events, std::uint64_t deadline) {
  for (;;) {
    std::uint64_t now = MonotonicMs();
    if (now >= deadline) return Ready::kTimedOut;
    WSAPOLLFD item{socket, events, 0};
    int left = static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000));
    int n = WSAPoll(&item, 1, left);
    if (n > 0) return Ready::kReady;  // errors and hang-ups show in the next send or recv
    if (n < 0) return Ready::kFailed;
  }
}

class TcpTransport : public AndroidTransport {
 public:
  explicit TcpTransport(SOCKET socket) : socket_(socket) {}
  ~TcpTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    std::uint64_t deadline = MonotonicMs() + AdbTransferTimeoutMs(length);
    std::uint32_t sent = 0;
    while (sent < length) {
      int piece = static_cast<int>(std::min<std::uint32_t>(length - sent, 1u << 30));
      int n = send(socket_, reinterpret_cast<const char*>(data + sent), piece, 0);
      if (n > 0) {
        sent += static_cast<std::uint32_t>(n);
      } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        if (WaitUntil(socket_, POLLWRNORM, deadline) != Ready::kReady) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    std::uint64_t deadline = MonotonicMs() + AdbTransferTimeoutMs(length);
    while (*count < length) {
      Ready ready = WaitUntil(socket_, POLLRDNORM, deadline);
      if (ready == Ready::kTimedOut) return *count == 0;
      if (ready == Ready::kFailed) return false;
      int piece = static_cast<int>(std::min<std::uint32_t>(length - *count, 1u << 30));
      int n = recv(socket_, reinterpret_cast<char*>(buffer + *count), piece, 0);
      if (n > 0) {
        *count += static_cast<std::uint32_t>(n);
      } else if (n == 0) {
        return false;  // the device closed the connection
      } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        return false;
      }
    }
    return true;
  }

  // An orderly end (kTcpCloseDrainMs says why).
  bool Close() override {
    if (socket_ == INVALID_SOCKET) return true;
    if (shutdown(socket_, SD_SEND) == 0)
      ReadAwayUntilTheEnd(MonotonicMs() + platform::kTcpCloseDrainMs);
    int result = closesocket(socket_);
    socket_ = INVALID_SOCKET;
    return result == 0;
  }

 private:
  void ReadAwayUntilTheEnd(std::uint64_t deadline) {
    char scratch[16384];
    while (WaitUntil(socket_, POLLRDNORM, deadline) == Ready::kReady) {
      int n = recv(socket_, scratch, sizeof scratch, 0);
      if (n == 0) return;  // the device ended its side
      if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) return;
    }
  }

  SOCKET socket_;
};

// Connects `socket` to `address`, waiting until `deadline`. Returns 0 or the error.
int ConnectBy(SOCKET socket, const addrinfo* address, std::uint64_t deadline) {
  if (connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return 0;
  int error = WSAGetLastError();
  if (error != WSAEWOULDBLOCK) return error;
  Ready ready = WaitUntil(socket, POLLWRNORM, deadline);
  if (ready == Ready::kTimedOut) return WSAETIMEDOUT;
  if (ready == Ready::kFailed) return WSAGetLastError();
  int result = 0;
  int size = sizeof result;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0)
    return WSAGetLastError();
  return result;
}

}  // namespace

namespace platform {

std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                std::uint32_t timeout_ms, SystemError* error) {
  if (!StartWinsock(error)) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = lookup;
    return nullptr;
  }
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  std::unique_ptr<AndroidTransport> transport;
  *error = WSAECONNREFUSED;
  for (const addrinfo* address = found; address && !transport; address = address->ai_next) {
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) {
      *error = WSAGetLastError();
      continue;
    }
    // Not inherited by programs this one starts; non-blocking, so every wait is bounded.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    int result = ioctlsocket(s, FIONBIO, &non_blocking) == 0 ? ConnectBy(s, address, deadline)
                                                             : WSAGetLastError();
    if (result != 0) {
      *error = result;
      closesocket(s);
      continue;
    }
    // Headers and payloads are separate small writes; they must not wait for each other.
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    transport = std::make_unique<TcpTransport>(s);
  }
  freeaddrinfo(found);
  return transport;
}

}  // namespace platform
}  // namespace kavlen
