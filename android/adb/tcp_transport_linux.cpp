// ADB over a TCP stream (emulators, debugging over Wi-Fi): the same messages as on USB, with
// the stream cut back into the transfers the ADB layer reads (through a read-ahead buffer, so
// that a header and its payload usually cost one recv between them). A read waits for its whole
// length; when nothing at all arrives in the transfer time-out, it reports an empty read, as
// a USB pipe does. A transfer that stops half way cannot be resumed on a stream, so it fails.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "android/adb/android_platform.h"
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
  explicit TcpTransport(int fd) : fd_(fd), in_(kReadAhead) {}
  ~TcpTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    iovec piece{const_cast<std::uint8_t*>(data), length};
    return SendAll(&piece, 1, length);
  }

  // Header and payload in one write: on a stream they need not be apart, and one send
  // instead of two halves the syscalls of every relay message.
  bool WriteMessage(const std::uint8_t* header, std::uint32_t header_length,
                    const std::uint8_t* payload, std::uint32_t payload_length) override {
    iovec pieces[2] = {{const_cast<std::uint8_t*>(header), header_length},
                       {const_cast<std::uint8_t*>(payload), payload_length}};
    return SendAll(pieces, payload_length ? 2 : 1, header_length + payload_length);
  }

  // Reads go through a read-ahead buffer: one recv usually brings a header, its payload and
  // the messages behind it, where reading each transfer apart costs a poll and a recv each.
  // A transfer larger than the buffer is read straight into the caller's.
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    std::uint64_t deadline = 0;
    while (*count < length) {
      if (in_head_ < in_tail_) {
        const std::size_t n = std::min<std::size_t>(in_tail_ - in_head_, length - *count);
        std::memcpy(buffer + *count, in_.data() + in_head_, n);
        in_head_ += n;
        *count += static_cast<std::uint32_t>(n);
        continue;
      }
      in_head_ = in_tail_ = 0;
      const std::uint32_t want = length - *count;
      const bool direct = want >= in_.size();
      // A recv that came back short emptied the socket: the next bytes are most likely still
      // on their way, so wait for them first rather than pay for a recv that finds nothing.
      if (drained_) {
        if (deadline == 0) deadline = MonotonicMs() + AdbTransferTimeoutMs(length);
        Ready ready = WaitUntil(fd_, POLLIN, deadline);
        if (ready == Ready::kTimedOut) return *count == 0;
        if (ready == Ready::kFailed) return false;
      }
      ssize_t n = direct ? recv(fd_, buffer + *count, want, MSG_DONTWAIT)
                         : recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < (direct ? want : in_.size());
        if (direct) {
          *count += static_cast<std::uint32_t>(n);
        } else {
          in_tail_ = static_cast<std::size_t>(n);
        }
      } else if (n == 0) {
        return false;  // the device closed the connection
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // An orderly end (kTcpCloseDrainMs says why).
  bool Close() override {
    if (fd_ < 0) return true;
    if (shutdown(fd_, SHUT_WR) == 0)
      ReadAwayUntilTheEnd(MonotonicMs() + platform::kTcpCloseDrainMs);
    int result = close(fd_);
    fd_ = -1;
    return result == 0;
  }

 private:
  void ReadAwayUntilTheEnd(std::uint64_t deadline) {
    std::uint8_t scratch[16384];
    while (WaitUntil(fd_, POLLIN, deadline) == Ready::kReady) {
      ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0) return;  // the device ended its side
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }

  static constexpr std::size_t kReadAhead = 64 * 1024;

  // Sends `total` bytes from `pieces`, waiting for room within the transfer time-out.
  bool SendAll(iovec* pieces, int count, std::uint32_t total) {
    std::uint64_t deadline = 0;
    std::uint32_t sent = 0;
    while (sent < total) {
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::uint32_t>(n);
        // Moves past what went out, which may end inside a piece.
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
          left -= pieces->iov_len;
          ++pieces;
          --count;
        }
        if (count > 0) {
          pieces->iov_base = static_cast<std::uint8_t*>(pieces->iov_base) + left;
          pieces->iov_len -= left;
        }
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (deadline == 0) deadline = MonotonicMs() + AdbTransferTimeoutMs(total);
        if (WaitUntil(fd_, POLLOUT, deadline) != Ready::kReady) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  int fd_;
  std::vector<std::uint8_t> in_;
  std::size_t in_head_ = 0;  // unread bytes of in_ lie in [in_head_, in_tail_)
  std::size_t in_tail_ = 0;
  bool drained_ = false;  // the last recv found the socket empty or left it so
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
