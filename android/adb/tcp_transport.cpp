// ADB over a TCP stream (emulators, debugging over Wi-Fi): the same messages as on USB, with
// the stream cut back into the transfers the ADB layer reads (through a read-ahead buffer, so
// that a header and its payload usually cost one receive between them). A read waits for its
// whole length; when nothing at all arrives in the transfer time-out, it reports an empty read,
// as a USB pipe does. A transfer that stops half way cannot be resumed on a stream, so it
// fails.
#include <algorithm>
#include <cstring>
#include <vector>

#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "android/adb/stream_socket.h"
#include "base/event.h"

namespace kavlen {
namespace {

class TcpTransport : public AndroidTransport {
 public:
  explicit TcpTransport(std::unique_ptr<StreamSocket> socket)
      : socket_(std::move(socket)), in_(kReadAhead) {}
  ~TcpTransport() override { Close(); }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    SendPiece piece{data, length};
    return SendAll(&piece, 1, length);
  }

  // Header and payload in one write: on a stream they need not be apart, and one send
  // instead of two halves the system calls of every relay message.
  bool WriteMessage(const std::uint8_t* header, std::uint32_t header_length,
                    const std::uint8_t* payload, std::uint32_t payload_length) override {
    SendPiece pieces[2] = {{header, header_length}, {payload, payload_length}};
    return SendAll(pieces, payload_length ? 2 : 1, header_length + payload_length);
  }

  // Reads go through a read-ahead buffer: one receive usually brings a header, its payload and
  // the messages behind it, where reading each transfer apart costs a wait and a receive each.
  // A transfer larger than the buffer is read straight into the caller's.
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (!socket_) return false;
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
      // A receive that came back short emptied the socket: the next bytes are most likely
      // still on their way, so wait for them first rather than pay for a receive that finds
      // nothing.
      if (drained_) {
        if (deadline == 0) deadline = MonotonicMs() + AdbTransferTimeoutMs(length);
        StreamSocket::Ready ready = socket_->Wait(false, deadline);
        if (ready == StreamSocket::Ready::kTimedOut) return *count == 0;
        if (ready == StreamSocket::Ready::kFailed) return false;
      }
      std::uint8_t* into = direct ? buffer + *count : in_.data();
      const std::size_t room = direct ? want : in_.size();
      std::size_t got = 0;
      switch (socket_->Receive(into, room, &got)) {
        case StreamSocket::Io::kDone:
          drained_ = got < room;
          if (direct) {
            *count += static_cast<std::uint32_t>(got);
          } else {
            in_tail_ = got;
          }
          break;
        case StreamSocket::Io::kWouldBlock:
          drained_ = true;
          break;
        case StreamSocket::Io::kEnded:  // the device closed the connection
        case StreamSocket::Io::kFailed:
          return false;
      }
    }
    return true;
  }

  // An orderly end (kTcpCloseDrainMs says why).
  bool Close() override {
    if (!socket_) return true;
    if (socket_->ShutdownSend()) ReadAwayUntilTheEnd(MonotonicMs() + platform::kTcpCloseDrainMs);
    const bool closed = socket_->Close();
    socket_.reset();
    return closed;
  }

 private:
  void ReadAwayUntilTheEnd(std::uint64_t deadline) {
    std::uint8_t scratch[16384];
    while (socket_->Wait(false, deadline) == StreamSocket::Ready::kReady) {
      std::size_t got = 0;
      const StreamSocket::Io io = socket_->Receive(scratch, sizeof scratch, &got);
      if (io == StreamSocket::Io::kEnded || io == StreamSocket::Io::kFailed) return;
    }
  }

  static constexpr std::size_t kReadAhead = 64 * 1024;

  // Sends `total` bytes from `pieces`, waiting for room within the transfer time-out.
  bool SendAll(SendPiece* pieces, int count, std::uint32_t total) {
    if (!socket_) return false;
    std::uint64_t deadline = 0;
    std::uint32_t sent = 0;
    while (sent < total) {
      std::size_t n = 0;
      switch (socket_->Send(pieces, count, &n)) {
        case StreamSocket::Io::kDone: {
          sent += static_cast<std::uint32_t>(n);
          // Moves past what went out, which may end inside a piece.
          while (count > 0 && n >= pieces->length) {
            n -= pieces->length;
            ++pieces;
            --count;
          }
          if (count > 0) {
            pieces->data += n;
            pieces->length -= n;
          }
          break;
        }
        case StreamSocket::Io::kWouldBlock:
          if (deadline == 0) deadline = MonotonicMs() + AdbTransferTimeoutMs(total);
          if (socket_->Wait(true, deadline) != StreamSocket::Ready::kReady) return false;
          break;
        case StreamSocket::Io::kEnded:
        case StreamSocket::Io::kFailed:
          return false;
      }
    }
    return true;
  }

  std::unique_ptr<StreamSocket> socket_;
  std::vector<std::uint8_t> in_;
  std::size_t in_head_ = 0;  // unread bytes of in_ lie in [in_head_, in_tail_)
  std::size_t in_tail_ = 0;
  bool drained_ = false;  // the last receive found the socket empty or left it so
};

}  // namespace

namespace platform {

std::unique_ptr<AndroidTransport> OpenTcpDevice(const std::string& host, std::uint16_t port,
                                                std::uint32_t timeout_ms, SystemError* error) {
  std::unique_ptr<StreamSocket> socket = ConnectStream(host, port, timeout_ms, error);
  if (!socket) return nullptr;
  return std::make_unique<TcpTransport>(std::move(socket));
}

}  // namespace platform
}  // namespace kavlen
