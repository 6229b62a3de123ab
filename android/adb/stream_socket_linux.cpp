// The stream socket of ADB over TCP on Linux: a non-blocking socket, poll for the waits.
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
#include <string>

#include "android/adb/stream_socket.h"
#include "base/event.h"

namespace kavlen {
namespace {

// Runs one TCP connection over a file descriptor. ConnectStream looks the host up and hands each
// address to ConnectBy; the first descriptor that connects passes to a LinuxStreamSocket, which
// closes it in the end. Send and Receive answer kWouldBlock instead of waiting, and the caller
// then calls Wait and tries again. WaitFor does the waiting both for the connect and for Wait,
// while Failure turns errno into the result of a send or receive.
StreamSocket::Ready WaitFor(int fd, short events, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline) return StreamSocket::Ready::kTimedOut;
    pollfd item{fd, events, 0};
    // Capped at a minute so that the value fits poll's int; the loop polls again until the
    // deadline. With 90000 ms left it polls for 60000, then for about 30000.
    const int left = static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000));
    const int n = poll(&item, 1, left);
    if (n > 0) return StreamSocket::Ready::kReady;
    if (n < 0 && errno != EINTR) return StreamSocket::Ready::kFailed;
  }
}

// Reads errno, so it must run straight after the failing call. An interrupted call counts as
// kWouldBlock, since it moved no bytes and can be repeated.
StreamSocket::Io Failure() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? StreamSocket::Io::kWouldBlock
                                                                   : StreamSocket::Io::kFailed;
}

class LinuxStreamSocket : public StreamSocket {
 public:
  explicit LinuxStreamSocket(int fd) : fd_(fd) {}
  ~LinuxStreamSocket() override { Close(); }

  Io Send(const SendPiece* pieces, int count, std::size_t* sent) override {
    iovec vectors[4];
    // Pieces past the fourth are not sent in this call; `*sent` does not count them, so the caller
    // has to offer them again.
    count = std::min(count, 4);
    for (int i = 0; i < count; ++i) {
      vectors[i] = {const_cast<std::uint8_t*>(pieces[i].data), pieces[i].length};
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL, sending after the peer has gone would raise SIGPIPE, which ends the
    // process by default; this way it becomes kFailed.
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return Failure();
    *sent = static_cast<std::size_t>(n);
    return Io::kDone;
  }

  Io Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* received) override {
    const ssize_t n = recv(fd_, buffer, capacity, MSG_DONTWAIT);
    if (n == 0) return Io::kEnded;
    if (n < 0) return Failure();
    *received = static_cast<std::size_t>(n);
    return Io::kDone;
  }

  Ready Wait(bool writable, std::uint64_t deadline) override {
    return WaitFor(fd_, writable ? POLLOUT : POLLIN, deadline);
  }

  bool ShutdownSend() override { return shutdown(fd_, SHUT_WR) == 0; }

  bool Close() override {
    if (fd_ < 0) return true;
    const int result = close(fd_);
    // Cleared even when close fails, because Linux has released the number by then and a second
    // close could hit a descriptor opened since.
    fd_ = -1;
    return result == 0;
  }

 private:
  int fd_;
};

// Connects `fd` to `address`, waiting until `deadline`. Returns 0 or the error.
int ConnectBy(int fd, const addrinfo* address, std::uint64_t deadline) {
  if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const StreamSocket::Ready ready = WaitFor(fd, POLLOUT, deadline);
  if (ready == StreamSocket::Ready::kTimedOut) return ETIMEDOUT;
  if (ready == StreamSocket::Ready::kFailed) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  // A refused connect also makes the socket ready, so readiness alone proves nothing; SO_ERROR
  // holds the outcome, 0 or for example ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

namespace platform {

std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::uint32_t timeout_ms, SystemError* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = lookup == EAI_SYSTEM ? errno : lookup;
    return nullptr;
  }
  // One deadline for all addresses: with 5000 ms, a first address that fails after 3000 leaves
  // 2000 for the rest.
  const std::uint64_t deadline = MonotonicMs() + timeout_ms;
  std::unique_ptr<StreamSocket> connected;
  *error = ECONNREFUSED;
  for (const addrinfo* address = found; address && !connected; address = address->ai_next) {
    const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address->ai_protocol);
    if (fd < 0) {
      *error = errno;
      continue;
    }
    const int result = ConnectBy(fd, address, deadline);
    if (result != 0) {
      *error = result;
      close(fd);
      continue;
    }
    // Headers and payloads are separate small writes; they must not wait for each other.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connected = std::make_unique<LinuxStreamSocket>(fd);
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace platform
}  // namespace kavlen
