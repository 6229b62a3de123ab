// The stream socket of ADB over TCP with Winsock: a non-blocking socket, WSAPoll for the waits.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "android/adb/stream_socket.h"
#include "base/event.h"

namespace kavlen {
namespace {

// Winsock is started once for the process and left running until it ends.
bool StartWinsock(SystemError* error) {
  static std::once_flag once;
  static int started = -1;
  // Threads that arrive during the first call wait here, so `started` is final before it is read.
  // A failed start is not repeated: later calls report the same stored code.
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) *error = started;
  return started == 0;
}

// Returns kReady for errors and hang-ups too, since WSAPoll counts them as events; the next call
// on the socket tells them apart. A deadline already passed gives kTimedOut without polling.
StreamSocket::Ready WaitFor(SOCKET socket, short events, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline) return StreamSocket::Ready::kTimedOut;
    WSAPOLLFD item{socket, events, 0};
    // WSAPoll takes an int, so long waits are split: 150000 ms become polls of 60000, 60000 and
    // about 30000.
    const int left = static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000));
    const int n = WSAPoll(&item, 1, left);
    if (n > 0) return StreamSocket::Ready::kReady;
    if (n < 0) return StreamSocket::Ready::kFailed;
  }
}

// Must follow the failing call directly, because another Winsock call may replace the thread's
// last error.
StreamSocket::Io Failure() {
  return WSAGetLastError() == WSAEWOULDBLOCK ? StreamSocket::Io::kWouldBlock
                                             : StreamSocket::Io::kFailed;
}

class WindowsStreamSocket : public StreamSocket {
 public:
  explicit WindowsStreamSocket(SOCKET socket) : socket_(socket) {}
  ~WindowsStreamSocket() override { Close(); }

  Io Send(const SendPiece* pieces, int count, std::size_t* sent) override {
    WSABUF buffers[4];
    count = std::min(count, 4);
    for (int i = 0; i < count; ++i) {
      buffers[i].buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(pieces[i].data));
      buffers[i].len = static_cast<ULONG>(std::min<std::size_t>(pieces[i].length, 1u << 30));
    }
    DWORD n = 0;
    // With no overlapped structure or completion routine the call finishes before it returns, so
    // `n` is final and the local `buffers` array may go out of scope.
    if (WSASend(socket_, buffers, static_cast<DWORD>(count), &n, 0, nullptr, nullptr) != 0) {
      return Failure();
    }
    *sent = n;
    return Io::kDone;
  }

  Io Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* received) override {
    // recv takes its length as an int, so a larger capacity is cut to 1 GiB; the caller gets the
    // remaining bytes from further calls.
    const int piece = static_cast<int>(std::min<std::size_t>(capacity, 1u << 30));
    const int n = recv(socket_, reinterpret_cast<char*>(buffer), piece, 0);
    if (n == 0) return Io::kEnded;
    if (n == SOCKET_ERROR) return Failure();
    *received = static_cast<std::size_t>(n);
    return Io::kDone;
  }

  Ready Wait(bool writable, std::uint64_t deadline) override {
    return WaitFor(socket_, writable ? POLLWRNORM : POLLRDNORM, deadline);
  }

  // Ends only the sending side. Receiving still works, which lets the transport read on until the
  // peer ends its side too.
  bool ShutdownSend() override { return shutdown(socket_, SD_SEND) == 0; }

  bool Close() override {
    if (socket_ == INVALID_SOCKET) return true;
    const int result = closesocket(socket_);
    // Marks the handle as gone, so the destructor's Close after an explicit one does nothing and
    // cannot close a handle value that has been given out again.
    socket_ = INVALID_SOCKET;
    return result == 0;
  }

 private:
  SOCKET socket_;
};

// Connects `socket` to `address`, waiting until `deadline`. Returns 0 or the error.
int ConnectBy(SOCKET socket, const addrinfo* address, std::uint64_t deadline) {
  if (connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0) return 0;
  const int error = WSAGetLastError();
  // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where Linux says
  // EINPROGRESS; other codes are final failures.
  if (error != WSAEWOULDBLOCK) return error;
  const StreamSocket::Ready ready = WaitFor(socket, POLLWRNORM, deadline);
  if (ready == StreamSocket::Ready::kTimedOut) return WSAETIMEDOUT;
  if (ready == StreamSocket::Ready::kFailed) return WSAGetLastError();
  int result = 0;
  int size = sizeof result;
  // Fetches how the connect ended: 0 when it succeeded, otherwise the code that ConnectStream
  // stores in `*error` before it tries the next address.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0)
    return WSAGetLastError();
  return result;
}

}  // namespace

namespace platform {

std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::uint32_t timeout_ms, SystemError* error) {
  // Has to come first: getaddrinfo and socket fail until WSAStartup has succeeded.
  if (!StartWinsock(error)) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    *error = lookup;
    return nullptr;
  }
  // Shared by all addresses, not renewed for each. Once it has passed, a later address succeeds
  // only if its connect completes at once.
  const std::uint64_t deadline = MonotonicMs() + timeout_ms;
  std::unique_ptr<StreamSocket> connected;
  *error = WSAECONNREFUSED;
  for (const addrinfo* address = found; address && !connected; address = address->ai_next) {
    SOCKET s = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (s == INVALID_SOCKET) {
      *error = WSAGetLastError();
      continue;
    }
    // Not inherited by programs this one starts; non-blocking, so every wait is bounded.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    // Connecting is tried only if the socket became non-blocking, as a blocking connect would
    // ignore the deadline. Either failure takes the same path: record the code, close the handle,
    // go on.
    const int result = ioctlsocket(s, FIONBIO, &non_blocking) == 0 ? ConnectBy(s, address, deadline)
                                                                   : WSAGetLastError();
    if (result != 0) {
      *error = result;
      closesocket(s);
      continue;
    }
    // Headers and payloads are separate small writes; they must not wait for each other.
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // From here the object owns the handle and closes it; until now each failure path had to.
    // Setting `connected` also ends the loop.
    connected = std::make_unique<WindowsStreamSocket>(s);
  }
  // Freed only after the loop, since `address` points into this list.
  freeaddrinfo(found);
  return connected;
}

}  // namespace platform
}  // namespace kavlen
