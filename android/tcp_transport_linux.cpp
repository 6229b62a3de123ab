// ADB over a TCP stream (emulators, debugging over Wi-Fi): the same messages as on USB, with
// the stream cut back into the transfers the ADB layer reads. A read waits for its whole
// length; when nothing at all arrives in the transfer time-out, it reports an empty read, as
// a USB pipe does. A transfer that stops half way cannot be resumed on a stream, so it fails.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "android/android_platform.h"
#include "base/event.h"

namespace kavlen {
namespace {

enum class Ready { kReady, kTimedOut, kFailed };

Ready WaitUntil(int fd, short events, std::uint64_t deadline) {
  for (;;) {
    std::uint64_t now = MonotonicMs();
    if (now >= deadline) return Ready::kTimedOut;
    pollfd item{fd, events, 0};
    int left = static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000));
    int n = poll(&item, 1, left);
    if (n > 0) return Ready::kReady;  // errors and hang-ups show in the next send or recv
    if (n < 0 && errno != EINTR) return Ready::kFailed;
  }
}

class TcpTransport : public AndroidTransport {
 public:
  explicit TcpTransport(int fd) : fd_(fd) {}
  ~TcpTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    std::uint64_t deadline = MonotonicMs() + AdbTransferTimeoutMs(length);
    std::uint32_t sent = 0;
    while (sent < length) {
      ssize_t n = send(fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::uint32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (WaitUntil(fd_, POLLOUT, deadline) != Ready::kReady) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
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
      Ready ready = WaitUntil(fd_, POLLIN, deadline);
      if (ready == Ready::kTimedOut) return *count == 0;
      if (ready == Ready::kFailed) return false;
      ssize_t n = recv(fd_, buffer + *count, length - *count, MSG_DONTWAIT);
      if (n > 0) {
        *count += static_cast<std::uint32_t>(n);
      } else if (n == 0) {
        return false;  // the device closed the connection
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // An orderly end. What was written last (at shutdown, the close of each connection still
  // open on the phone) must reach the device, but a socket closed while bytes from the device
  // lie unread resets the connection, and a device that meets the reset may drop what it had
  // not read yet. So this side ends its sending first, and what the device still sends is read
  // away until it ends its side too, or for a bounded time.
  bool Close() override {
    if (fd_ < 0) return true;
    if (shutdown(fd_, SHUT_WR) == 0) ReadAwayUntilTheEnd(MonotonicMs() + kCloseDrainMs);
    int result = close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  static constexpr std::uint64_t kCloseDrainMs = 1000;

  void ReadAwayUntilTheEnd(std::uint64_t deadline) {
    std::uint8_t scratch[16384];
    while (WaitUntil(fd_, POLLIN, deadline) == Ready::kReady) {
      ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0) return;  // the device ended its side
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }

  int fd_;
};

// Connects `fd` to `address`, waiting until `deadline`. Returns 0 or the error.
int ConnectBy(int fd, const addrinfo* address, std::uint64_t deadline) {
  if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  Ready ready = WaitUntil(fd, POLLOUT, deadline);
  if (ready == Ready::kTimedOut) return ETIMEDOUT;
  if (ready == Ready::kFailed) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

namespace platform {

std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                std::uint32_t timeout_ms, SystemError* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = lookup == EAI_SYSTEM ? errno : lookup;
    return nullptr;
  }
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  std::unique_ptr<AndroidTransport> transport;
  *error = ECONNREFUSED;
  for (const addrinfo* address = found; address && !transport; address = address->ai_next) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address->ai_protocol);
    if (fd < 0) {
      *error = errno;
      continue;
    }
    int result = ConnectBy(fd, address, deadline);
    if (result != 0) {
      *error = result;
      close(fd);
      continue;
    }
    // Headers and payloads are separate small writes; they must not wait for each other.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    transport = std::make_unique<TcpTransport>(fd);
  }
  freeaddrinfo(found);
  return transport;
}

}  // namespace platform
}  // namespace kavlen
