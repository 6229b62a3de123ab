// The process-wide slots through which the pump reaches a Bluetooth link: BluetoothSocket and
// SerialLinkPort point at one of these for as long as a connection is published. A slot lives
// as long as the process, so the pump may hold its pointer while the link replaces or ends the
// connection behind it: the slot hands a write to the connection of the moment, and a frame
// that finds none (or a connection closed under it) is lost as a network would lose it rather
// than ending the pump, since the link makes the connection again.
#pragma once

#include <memory>
#include <mutex>

#include "process/links.h"

namespace kavlen {

// What a slot writes to: one connection.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual bool WriteFrame(const std::uint8_t* frame, std::uint32_t length) = 0;
  // Ends the connection's transfers in both directions (a blocked receive returns).
  virtual void Shutdown() {}
};

class LinkSlot final : public LinkSocket {
 public:
  // Publishes `writer` (or none).
  void Set(std::shared_ptr<FrameWriter> writer);
  std::shared_ptr<FrameWriter> Get();

  // FrameLink: false only once the program is stopping and the write failed.
  bool Write(const std::uint8_t* frame, std::uint32_t length) override;
  // LinkSocket: shuts the published connection down; the link closes it.
  void ShutdownAndClose() override;

 private:
  std::mutex lock_;
  std::shared_ptr<FrameWriter> writer_;  // guarded by lock_
};

LinkSlot& SocketLinkSlot();  // what BluetoothSocket points at while a socket is up
LinkSlot& SerialLinkSlot();  // what SerialLinkPort points at while an SPP connection is up

}  // namespace kavlen
