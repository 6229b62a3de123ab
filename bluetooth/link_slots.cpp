/*
 * Keeps the current writer behind a mutex and hands out shared references, so writes and shutdowns
 * run without the lock and a replaced writer lives until its last call returns.
 */
#include "bluetooth/link_slots.h"

#include "process/state.h"

namespace kavlen {

void LinkSlot::Set(std::shared_ptr<FrameWriter> writer) {
  // Declared outside the block so that a last reference to the old writer is dropped with lock_
  // free.
  std::shared_ptr<FrameWriter> previous;
  {
    std::lock_guard<std::mutex> hold(lock_);
    previous = std::move(writer_);
    writer_ = std::move(writer);
  }
}

std::shared_ptr<FrameWriter> LinkSlot::Get() {
  std::lock_guard<std::mutex> hold(lock_);
  return writer_;
}

bool LinkSlot::Write(const std::uint8_t* frame, std::uint32_t length) {
  std::shared_ptr<FrameWriter> writer = Get();
  if (writer && writer->WriteFrame(frame, length)) return true;
  return !StopEvent().IsSet();
}

void LinkSlot::ShutdownAndClose() {
  if (std::shared_ptr<FrameWriter> writer = Get()) writer->Shutdown();
}

LinkSlot& SocketLinkSlot() {
  static LinkSlot* slot = new LinkSlot;  // never destroyed: the pump may hold it to the end
  return *slot;
}

LinkSlot& SerialLinkSlot() {
  static LinkSlot* slot = new LinkSlot;
  return *slot;
}

}  // namespace kavlen
