// What the pump expects of the links: a write of one whole LinkFrame for the BlackBerry
// channel and the serial port, a send on the Bluetooth socket, and the Android relay.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavlen {

// A link that carries whole LinkFrames (count + packet) in one write.
class FrameLink {
 public:
  virtual ~FrameLink() = default;
  // Hands `length` bytes (one whole frame) to the link. False when the write failed.
  virtual bool Write(const std::uint8_t* frame, std::uint32_t length) = 0;
};

// The connected socket of the Bluetooth link; shut down and closed at shutdown.
class LinkSocket : public FrameLink {
 public:
  virtual void ShutdownAndClose() = 0;
};

// The BlackBerry channel client: one per run, owned by the main thread.
class ChannelClient : public FrameLink {
 public:
  enum State { kWaiting = 0, kConnected = 1, kFailed = 2 };
  virtual int GetState() const = 0;
  // The BlackBerry USB link's own loop; runs on the link supervisor thread.
  virtual int Run() = 0;
  // Releases the channel interface if the client holds one.
  virtual void ReleaseInterface() = 0;
};

extern std::atomic<LinkSocket*> BluetoothSocket;  // non-null while the Bluetooth socket is up
extern std::atomic<FrameLink*> SerialLinkPort;    // the Bluetooth serial link's port, if any

}  // namespace kavlen
