// A connected stream socket, as ADB over TCP needs it: sends and receives that never wait, a
// bounded wait for either, and an orderly end. The platform files (stream_socket_linux.cpp,
// stream_socket_windows.cpp) only translate these calls; how a transfer is read and written
// over the stream is the transport's business (tcp_transport.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "android/adb/android_platform.h"

namespace kavlen {

struct SendPiece {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

class StreamSocket {
 public:
  enum class Io { kDone, kWouldBlock, kEnded, kFailed };
  enum class Ready { kReady, kTimedOut, kFailed };

  virtual ~StreamSocket() = default;
  // Sends, in order, what the socket takes at once of `pieces`; `*sent` bytes went.
  virtual Io Send(const SendPiece* pieces, int count, std::size_t* sent) = 0;
  // Receives at most `capacity` bytes of what has arrived; kEnded once the peer ended its side.
  virtual Io Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* received) = 0;
  // Waits until the socket can be read (or, with `writable`, written), or until `deadline`
  // (MonotonicMs) passes. Errors and hang-ups show in the next send or receive.
  virtual Ready Wait(bool writable, std::uint64_t deadline) = 0;
  virtual bool ShutdownSend() = 0;
  virtual bool Close() = 0;
};

namespace platform {
// Connects to `host`:`port`, trying each address the name has in turn, within `timeout_ms`.
// The socket is not inherited by programs this one starts, and sends small writes at once.
// Null on failure, with the system's error.
std::unique_ptr<StreamSocket> ConnectStream(const std::string& host, std::uint16_t port,
                                            std::uint32_t timeout_ms, SystemError* error);
}  // namespace platform

}  // namespace kavlen
