// The Bluetooth host played by the phone lab's simulator (lab_wire.h): one connection to its
// Unix-domain socket per request. A serial connection keeps its request's connection open for
// as long as it lasts; its tty (a pseudo-terminal of the lab) is published as the port's path.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/event.h"
#include "base/unix_socket.h"
#include "bluetooth/bluetooth_host_linux.h"
#include "bluetooth/lab_wire.h"
#include "bluetooth/serial_linux.h"

namespace kavlen {

namespace {

// Every answer comes within this; a simulator that hangs fails the request.
constexpr int kAnswerMs = 30000;

// One request's exchange: Open connects and sends the request line, then Next yields the answer
// line by line. buffer_ carries bytes received past one line over to the next call, and passed_fd_
// keeps a descriptor that came with them until TakePassedFd.
class LabConnection {
 public:
  bool Open(const std::string& path, const std::string& request, int* error) {
    fd_ = ConnectUnixSocket(path, error);
    if (!fd_) return false;
    std::string line = request + "\n";
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; without it SIGPIPE would by
    // default end the whole program. A short count fails the request too.
    if (send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
      return Fail(errno, error);
    return true;
  }

  // The next line of the answer; nothing at its end, on a malformed line or after the time.
  std::optional<LabLine> Next(int timeout_ms = kAnswerMs) {
    // Buffered lines are served before the socket is touched: if one receive brings a device line
    // and "end" together, the second call returns "end" without polling. timeout_ms applies to
    // each poll, so it starts again after each piece received.
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return ParseLabLine(line);
      }
      // Without a newline in more than kLabLineMax bytes the line cannot be valid, and giving up
      // bounds the buffer: 512 bytes held still allow one more read of 256, so 768 is the most.
      if (buffer_.size() > kLabLineMax) return std::nullopt;
      pollfd fds[1] = {{fd_.get(), POLLIN, 0}};
      int ready = poll(fds, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char data[256];
      char control[CMSG_SPACE(sizeof(int))];
      iovec piece{data, sizeof data};
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // The "connected" answer brings its socket as ancillary data, which a plain recv would
      // discard. MSG_CMSG_CLOEXEC marks it close-on-exec on arrival, leaving no moment in which a
      // child program could inherit it.
      ssize_t got = recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        int passed;
        // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
        std::memcpy(&passed, CMSG_DATA(part), sizeof passed);
        passed_fd_.reset(passed);
      }
      buffer_.append(data, static_cast<std::size_t>(got));
    }
  }

  // Ownership goes to the caller. Call it after Next, which is what receives the descriptor.
  int TakePassedFd() { return passed_fd_.release(); }
  int fd() const { return fd_.get(); }

 private:
  // A short send sets no errno, so a code of 0 becomes EIO rather than reporting a failure as
  // error 0.
  static bool Fail(int code, int* error) {
    *error = code ? code : EIO;
    return false;
  }
  UniqueFd fd_;
  UniqueFd passed_fd_;
  std::string buffer_;
};

class LabSerial final : public HostSerial {
 public:
  LabSerial(std::unique_ptr<LabConnection> connection, std::int16_t port)
      : connection_(std::move(connection)), port_(port) {}
  std::int16_t port() const override { return port_; }
  bool WaitForEnd(int cancel_fd) override {
    for (;;) {
      // Waits without a time limit. poll skips negative descriptors, so a negative cancel_fd means
      // the wait cannot be cancelled.
      pollfd fds[2] = {{connection_->fd(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      // Tested first, so a cancel wins when both are ready; false means the wait was called off,
      // not that the phone left.
      if (fds[1].revents) return false;
      // A "closed" line, or the end of the stream: the phone's side has gone.
      std::optional<LabLine> line = connection_->Next(0);
      if (!line || line->kind == LabLine::Kind::kClosed) return true;
    }
  }

 private:
  std::unique_ptr<LabConnection> connection_;
  std::int16_t port_;
};

class LabHost final : public BluetoothHost {
 public:
  explicit LabHost(std::string path) : path_(std::move(path)) {}

  bool AdapterPresent() override { return Status(0); }
  bool AdapterReady() override { return Status(1); }
  bool ServerRunning() override { return Status(2); }

  // Appends to *devices without clearing it, so devices received before a failure stay there
  // although the result is false.
  bool Inquire(std::vector<HostDevice>* devices, int* error) override {
    LabConnection connection;
    if (!connection.Open(path_, "inquiry", error)) return false;
    for (;;) {
      std::optional<LabLine> line = connection.Next();
      if (!line) return Failed(EPROTO, error);
      if (line->kind == LabLine::Kind::kEnd) return true;
      // ParseLabLine caps the code at 0x7FFFFFFF, so this cast cannot turn negative.
      if (line->kind == LabLine::Kind::kError) return Failed(static_cast<int>(line->number), error);
      if (line->kind == LabLine::Kind::kDevice) devices->push_back({line->address, line->text});
    }
  }

  bool Services(const std::array<std::uint8_t, 6>& address, std::vector<HostService>* services,
                int* error) override {
    LabConnection connection;
    if (!connection.Open(path_, "services " + FormatBdAddress(address), error)) return false;
    for (;;) {
      std::optional<LabLine> line = connection.Next();
      if (!line) return Failed(EPROTO, error);
      if (line->kind == LabLine::Kind::kEnd) return true;
      if (line->kind == LabLine::Kind::kError) return Failed(static_cast<int>(line->number), error);
      if (line->kind == LabLine::Kind::kService)
        services->push_back({line->text, static_cast<std::uint8_t>(line->number)});
    }
  }

  int ConnectStream(const std::array<std::uint8_t, 6>& address, std::uint8_t channel,
                    int* error) override {
    LabConnection connection;
    if (!connection.Open(path_, Request("connect", address, channel), error)) return -1;
    std::optional<LabLine> line = connection.Next();
    // From here the descriptor must be closed by hand: it goes to the caller with a "connected"
    // line and is closed below otherwise.
    int fd = connection.TakePassedFd();
    if (line && line->kind == LabLine::Kind::kConnected && fd >= 0) return fd;
    if (fd >= 0) close(fd);
    *error =
        line && line->kind == LabLine::Kind::kError ? static_cast<int>(line->number) : ECONNREFUSED;
    return -1;
  }

  std::unique_ptr<HostSerial> OpenSerial(const std::array<std::uint8_t, 6>& address,
                                         std::uint8_t channel, int* error) override {
    auto connection = std::make_unique<LabConnection>();
    if (!connection->Open(path_, Request("serial", address, channel), error)) return nullptr;
    std::optional<LabLine> line = connection->Next();
    if (!line || line->kind != LabLine::Kind::kPort) {
      *error = line && line->kind == LabLine::Kind::kError ? static_cast<int>(line->number)
                                                           : ECONNREFUSED;
      return nullptr;
    }
    auto port = static_cast<std::int16_t>(line->number);
    // Published before the LabSerial is returned, so a caller that then opens "COMn" gets the
    // lab's tty.
    SetComPortPath(port, line->text);
    return std::make_unique<LabSerial>(std::move(connection), port);
  }

 private:
  static bool Failed(int code, int* error) {
    *error = code;
    return false;
  }
  static std::string Request(const char* verb, const std::array<std::uint8_t, 6>& address,
                             std::uint8_t channel) {
    // std::to_string takes the channel as an int, so channel 3 becomes the digit "3": "connect
    // 00:1A:7D:DA:71:01 3".
    return std::string(verb) + " " + FormatBdAddress(address) + " " + std::to_string(channel);
  }
  // Each question makes its own connection and picks one flag of the answer; a failed request
  // reads as "no". `which` indexes LabLine::flags, so it must be 0 to 2.
  bool Status(int which) {
    LabConnection connection;
    int error = 0;
    if (!connection.Open(path_, "status", &error)) return false;
    std::optional<LabLine> line = connection.Next();
    return line && line->kind == LabLine::Kind::kStatus && line->flags[which];
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<BluetoothHost> CreateLabHost(const std::string& path) {
  return std::make_unique<LabHost>(path);
}

}  // namespace kavlen
