#include "adapter/adapter.h"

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
      done.bytes = result.bytes;
      done.outcome = check_stop_when_done && StopEvent().IsSet() ? AdapterOutcome::kStopped
                                                                 : AdapterOutcome::kDone;
      return done;
    case IoStatus::kPending: {
      done.was_pending = true;
      int which = WaitAny({record.pending, StopEvent().waitable()}, kInfinite);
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

}  // namespace kavlen
