/*
 * Run holds the link thread until the run stops or the test's body returns, while Send copies each
 * frame under lock_ and signals sent_ to wake WaitFrames.
 */
#include "tests/fakes/test_link.h"

#include "process/link_frame.h"
#include "process/state.h"

namespace kavlen {

TestLink::TestLink() {
  face.connected_status = "Connected to Android";
}

TestLink::~TestLink() {
  // The thread runs body and uses members of this class, so it must end before they are destroyed.
  Join();
}

int TestLink::Run() {
  ran = true;
  if (body) return body();
  StopEvent().Wait(kInfinite);
  return 0;
}

SendOutcome TestLink::Send(std::uint8_t* frame, std::uint32_t count) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.emplace_back(frame, frame + count + kLinkFrameHeader);
  }
  sent_.Set();
  SendOutcome::Kind kind = outcome;
  if (kind == SendOutcome::Kind::kSent) return SendOutcome::Sent(count + kLinkFrameHeader);
  return {kind, 0};
}

std::vector<std::vector<std::uint8_t>> TestLink::frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

bool TestLink::WaitFrames(std::size_t count) {
  std::uint64_t deadline = MonotonicMs() + 10000;
  while (frames().size() < count) {
    if (MonotonicMs() > deadline) return false;
    sent_.Wait(50);
    // A Set lost here does no harm: Send appends before it signals, so the recount sees the frame.
    sent_.Reset();
  }
  return true;
}

}  // namespace kavlen
