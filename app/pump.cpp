#include "app/pump.h"

#include "adapter/adapter.h"
#include "process/link_frame.h"
#include "process/state.h"

namespace kavlen {

namespace {
constexpr std::uint32_t kLinkDownPollMs = 1000;
}  // namespace

void OutboundPump(Link& link) {
  // One frame buffer, reused: the count field, then the packet read in place behind it.
  std::uint8_t frame[kLinkFrameHeader + kAdapterReadSize];
  Adapter& adapter = *AdapterDevice.load();
  AdapterRecord& record = *ReadOverlapped.load();
  for (;;) {
    IoResult request = adapter.ReadPacket(record, frame + kLinkFrameHeader, kAdapterReadSize);
    if (request.status == IoStatus::kPending) link.Idle();
    AdapterCompletion read = AwaitAdapterRequest(adapter, record, request);
    if (read.outcome != AdapterOutcome::kDone) return;
    PutFrameCount(frame, read.bytes);
    record.event().Reset();
    if (read.bytes == 0) continue;

    // While the link is down the packet waits in whole seconds; once KeepRunning is cleared
    // it is handed on all the same, and the link then says whether the pump goes on. StopEvent
    // ends the wait and the pump with it: the link may never come back (a phone unplugged for
    // good), and closing the window only signals StopEvent.
    while (LinkDown && KeepRunning) {
      if (StopEvent().Wait(kLinkDownPollMs)) return;
    }

    SendOutcome sent = link.Send(frame, read.bytes);
    if (sent.kind == SendOutcome::Kind::kStop) return;
    if (sent.kind == SendOutcome::Kind::kSent) CountSent(sent.counted);
  }
}

}  // namespace kavlen
