// The phone application of the links that carry LinkFrames (the BlackBerry channel and the
// Bluetooth links): it forwards IP packets between a LinkFrame byte stream and the phone's own
// packet device.
//
// Theory of operation. The phone's network is a TUN device in the phone's namespace. Each
// packet the computer sends arrives as one LinkFrame on the stream (a socket, a pty, whatever
// the link is made of); the application writes the packet to the TUN device as it stands, and
// the phone's kernel routes it like any packet of its own: servers in the phone's namespace
// answer the computer's address (192.168.25.100) through the TUN device by plain routing, no
// address is rewritten. Every packet the kernel hands back through the TUN device goes out on
// the stream as one LinkFrame.
//
// One thread runs Run() for one stream at a time: a poll loop over the stream, the device and a
// wake-up descriptor. Frames are cut with the program's own LinkFrame reassembler, so both
// sides follow one rule: a count of 0 carries no packet and is skipped, a count beyond the
// bound ends the stream. When the stream does not keep up, the device is no longer read and
// the kernel drops what does not fit in its queue, as a phone's radio would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace phonelab {

// Opens the TUN device `name` in the current network namespace (created when missing, with no
// packet information header). -1 with a reason in `error` when it cannot.
int OpenTunDevice(const std::string& name, std::string* error);

class FramePhone {
 public:
  using Log = std::function<void(const std::string& line)>;

  enum class End {
    kStreamClosed,   // the other end closed the stream
    kStreamFailed,   // a read or write on the stream failed
    kFrameTooLarge,  // a frame's count is beyond what any link carries
    kDeviceFailed,   // the packet device failed or closed
    kStopped,        // Stop()
  };

  // Stream output held for a slow reader before the device is no longer read.
  static constexpr std::size_t kMaxPendingToStream = 1u << 20;

  // `device_fd` gives and takes one IP packet per read and write: a TUN device, or a
  // SOCK_SEQPACKET socket in tests. It is not owned and stays open after Run.
  FramePhone(int device_fd, Log log);
  ~FramePhone();
  FramePhone(const FramePhone&) = delete;
  FramePhone& operator=(const FramePhone&) = delete;

  // Forwards between `stream_fd` and the device until the stream ends or fails, or Stop().
  // The stream is switched to non-blocking and is not closed here. A pty must be in raw mode
  // (cfmakeraw), or its line discipline rewrites the frames' bytes.
  End Run(int stream_fd);
  // From any thread: ends the running Run, and every later one at once.
  void Stop();

  std::uint64_t packets_to_device() const { return packets_to_device_; }
  std::uint64_t packets_from_device() const { return packets_from_device_; }

  static const char* EndName(End end);

 private:
  int device_fd_;
  int wake_fd_ = -1;
  Log log_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> packets_to_device_{0};
  std::atomic<std::uint64_t> packets_from_device_{0};
};

}  // namespace phonelab
