#include "adapter/frame_reader.h"

namespace kavlen {

namespace {

FramesEnd EndOf(DeliveryEnd end) {
  switch (end) {
    case DeliveryEnd::kCancelled:
      return FramesEnd::kCancelled;
    case DeliveryEnd::kWaitFailed:
      return FramesEnd::kWaitFailed;
    case DeliveryEnd::kRequestFailed:
    case DeliveryEnd::kDelivered:
      break;
  }
  return FramesEnd::kRequestFailed;
}

}  // namespace

FramesEnded FrameReader::Run(const Read& read) {
  for (;;) {
    // Every whole frame first: a read may have brought several.
    for (;;) {
      const std::uint8_t* packet = nullptr;
      std::uint32_t length = 0;
      LinkFrameReassembler::Result next = buffer_.Next(&packet, &length);
      if (next == LinkFrameReassembler::Result::kNeedMore) break;
      if (next == LinkFrameReassembler::Result::kTooLarge) return {FramesEnd::kTooLarge, 0};
      if (length == 0) continue;  // carries no packet
      InboundDelivery done = DeliverInboundPacket(packet, length);
      if (done.end != DeliveryEnd::kDelivered) return {EndOf(done.end), done.error};
    }
    // The free end of the buffer, which the reassembler has grown to the frame being cut.
    std::uint8_t* room = buffer_.Space(1);
    auto free_bytes = static_cast<std::uint32_t>(buffer_.capacity() - buffer_.held());
    SourceRead got = read(room, free_bytes);
    if (got.end) return {*got.end, 0};
    buffer_.Commit(got.count);
  }
}

}  // namespace kavlen
