#include "app/pump.h"

#include "adapter/adapter.h"
#include "process/link_frame.h"
#include "process/state.h"

namespace kavlen {

namespace {

constexpr std::uint32_t kLinkDownPollMs = 1000;

// Hands one frame to the link. Returns false when the pump must stop; sets `count` to what
// is counted, or to nothing when the link asked for no count.
bool SendFrame(const PumpLinks& links, std::uint8_t* frame, std::optional<std::uint32_t>* count) {
  if (LinkSocket* socket = BluetoothSocket.load()) {
    return socket->Write(frame, **count + kLinkFrameHeader);
  }
  if (ConnectionType == kAndroidUsb) {
    *count = links.relay ? links.relay(frame + kLinkFrameHeader, **count) : std::nullopt;
    return true;
  }
  FrameLink* link = SerialLinkPort.load();
  if (!link) link = links.channel_client;
  return link && link->Write(frame, **count + kLinkFrameHeader);
}

}  // namespace

void OutboundPump(const PumpLinks& links) {
  // One frame buffer, reused: the count field, then the packet read in place behind it.
  std::uint8_t frame[kLinkFrameHeader + kAdapterReadSize];
  Adapter& adapter = *AdapterDevice.load();
  AdapterRecord& record = *ReadOverlapped.load();
  for (;;) {
    IoResult request = adapter.ReadPacket(record, frame + kLinkFrameHeader, kAdapterReadSize);
    if (request.status == IoStatus::kPending && links.idle) links.idle();
    AdapterCompletion read = AwaitAdapterRequest(adapter, record, request);
    if (read.outcome != AdapterOutcome::kDone) return;
    PutFrameCount(frame, read.bytes);
    record.event().Reset();
    if (read.bytes == 0) continue;

    // While the link is down the packet waits in whole seconds; once KeepRunning is cleared
    // it is handed on all the same, and a failing write then ends the pump. StopEvent ends the
    // wait and the pump with it: the link may never come back (a phone unplugged for good),
    // and closing the window only signals StopEvent.
    while (LinkDown && KeepRunning) {
      if (StopEvent().Wait(kLinkDownPollMs)) return;
    }

    std::optional<std::uint32_t> count = read.bytes;
    if (!SendFrame(links, frame, &count)) return;
    if (!count) continue;
    CountSent(*count + kLinkFrameHeader);
  }
}

}  // namespace kavlen
