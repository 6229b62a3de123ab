/*
 * Runs a link on its own thread and hands outbound frames to whichever connection is published at
 * the moment. The slot's lock guards only the pointer and the closed flag; writes and shutdowns
 * happen outside it, on a shared reference. Stop therefore never waits for a write in progress,
 * and Join collects the thread afterwards.
 */
#include "process/link.h"

#include "process/link_frame.h"
#include "process/state.h"

namespace kavlen {

bool LinkRunning() {
  return KeepRunning.load() && !StopEvent().IsSet();
}

bool WriterSlot::Publish(std::shared_ptr<FrameWriter> writer) {
  std::shared_ptr<FrameWriter> previous;
  {
    MutexLock hold(lock_);
    if (!closed_) {
      // The replaced connection is released, not shut down, and only after the lock is dropped,
      // because `previous` outlives `hold`.
      previous = std::move(writer_);
      writer_ = std::move(writer);
      return true;
    }
  }
  if (writer) writer->Shutdown();
  return false;
}

void WriterSlot::Withdraw(const FrameWriter* writer) {
  std::shared_ptr<FrameWriter> previous;  // let go outside the lock
  MutexLock hold(lock_);
  if (writer && writer_.get() != writer) return;
  previous = std::move(writer_);
  writer_ = nullptr;
}

std::shared_ptr<FrameWriter> WriterSlot::Current() const {
  MutexLock hold(lock_);
  return writer_;
}

SendOutcome WriterSlot::Send(const std::uint8_t* frame, std::uint32_t length) {
  // This reference keeps the connection alive through the write, even if it is withdrawn
  // meanwhile.
  std::shared_ptr<FrameWriter> writer = Current();
  if (writer && writer->WriteFrame(frame, length)) return SendOutcome::Sent(length);
  if (closed() || StopEvent().IsSet()) return SendOutcome::Stop();
  return SendOutcome::NotSent();
}

void WriterSlot::Close() {
  std::shared_ptr<FrameWriter> writer;
  {
    MutexLock hold(lock_);
    // Set before the shutdown, so that a Send whose write fails because of it sees the closed slot
    // and ends the pump.
    closed_ = true;
    writer = writer_;
  }
  // The connection stays published (the link withdraws it), but carries nothing more.
  if (writer) writer->Shutdown();
}

bool WriterSlot::closed() const {
  MutexLock hold(lock_);
  return closed_;
}

Link::~Link() = default;

void Link::Start() {
  MutexLock hold(thread_lock_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    result_ = Run();
    // The program's link has ended, whatever ended it: so does the program.
    StopEvent().Set();
  });
}

SendOutcome Link::Send(std::uint8_t* frame, std::uint32_t count) {
  return slot_.Send(frame, count + kLinkFrameHeader);
}

void Link::Stop() {
  stopped_ = true;
  KeepRunning = false;
  StopEvent().Set();
  slot_.Close();
  Wake();
}

void Link::Join() {
  std::thread ending;
  {
    MutexLock hold(thread_lock_);
    // Taken out under the lock but joined without it; a second Join finds nothing to wait for.
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
  JoinWorkers();
}

}  // namespace kavlen
