/*
 * Turns the three immediate answers of an adapter request into one outcome, and builds packet
 * writing and inbound delivery on that. DeliverInboundPacket loads the shared adapter and write
 * record, WriteAdapterPacket issues the request, and AwaitAdapterRequest judges the answer,
 * waiting only if it is pending. The wait leaves the record's event as it finds it, so resetting
 * it falls to the caller.
 */
#include "adapter/adapter.h"

#include "base/trace.h"
#include "process/state.h"

namespace kavlen {

std::atomic<Adapter*> AdapterDevice{nullptr};
std::atomic<AdapterRecord*> ReadOverlapped{nullptr};
std::atomic<AdapterRecord*> WriteOverlapped{nullptr};
std::atomic<AdapterRecord*> PumpOverlapped{nullptr};

AdapterCompletion AwaitAdapterRequest(Adapter& adapter, AdapterRecord& record, IoResult result,
                                      bool check_stop_when_done) {
  AdapterCompletion done;
  done.raw = result;
  switch (result.status) {
    case IoStatus::kDone:
      // Set before the stop check, so a kStopped outcome with was_pending false still carries the
      // byte count.
      done.bytes = result.bytes;
      done.outcome = check_stop_when_done && StopEvent().IsSet() ? AdapterOutcome::kStopped
                                                                 : AdapterOutcome::kDone;
      return done;
    case IoStatus::kPending: {
      done.was_pending = true;
      int which = WaitAny({record.pending, StopEvent().waitable()}, kInfinite);
      // Index 0 is the record and 1 is StopEvent; any other value counts as a failed wait. On
      // these exits the request is not cancelled and bytes stays 0.
      if (which != 0) {
        done.outcome = which == 1 ? AdapterOutcome::kStopped : AdapterOutcome::kFailed;
        return done;
      }
      done.bytes = adapter.CompletedBytes(record);
      done.outcome = AdapterOutcome::kDone;
      return done;
    }
    case IoStatus::kError:
      break;
  }
  done.outcome = AdapterOutcome::kFailed;
  return done;
}

AdapterCompletion WriteAdapterPacket(Adapter& adapter, AdapterRecord& record,
                                     const std::uint8_t* packet, std::uint32_t length) {
  return AwaitAdapterRequest(adapter, record, adapter.WritePacket(record, packet, length));
}

InboundDelivery DeliverInboundPacket(const std::uint8_t* packet, std::uint32_t length) {
  Adapter* adapter = AdapterDevice;
  AdapterRecord* record = WriteOverlapped;
  // With either pointer null, the result is kRequestFailed with error 0 and no trace line.
  if (!adapter || !record) return {DeliveryEnd::kRequestFailed, 0};
  AdapterCompletion done = WriteAdapterPacket(*adapter, *record, packet, length);
  switch (done.outcome) {
    case AdapterOutcome::kDone:
      // The event is manual-reset: left signalled, it could end the next pending write's wait too
      // early.
      record->event().Reset();
      CountReceived(length);
      return {DeliveryEnd::kDelivered, 0};
    case AdapterOutcome::kStopped:
      // Here the stop ended the wait before the write was seen to finish, so the packet is not
      // counted.
      if (done.was_pending) {
        Trace("ToInside ... Error writing to the driver.\r\n");
        return {DeliveryEnd::kWaitFailed, 0};
      }
      // The write was done: the host has the packet, so it is counted, as the history must
      // match what the host received; the link then ends its loop.
      record->event().Reset();
      CountReceived(length);
      Trace("Cancel event was detected\r\n");
      return {DeliveryEnd::kCancelled, 0};
    case AdapterOutcome::kFailed:
      if (done.was_pending) {
        Trace("ToInside ... Error writing to the driver.\r\n");
        return {DeliveryEnd::kWaitFailed, done.raw.error};
      }
      // The number is the byte count the failed request reported, not its error code.
      TraceF("ToInside ... The Device IO Control Failed. (%d)\r\n",
             static_cast<int>(done.raw.bytes));
      return {DeliveryEnd::kRequestFailed, done.raw.error};
  }
  return {};
}

}  // namespace kavlen
