// The virtual adapter: the program's one door to the host's IP stack. Four requests, each
// made on a request record ("overlapped record") that carries at most one request at a time
// and has its own manual-reset event.
//
//   AdapterStart        the adapter will exchange packets from now on
//   AdapterReadPacket   one packet the host sent through the adapter (pending until there is)
//   AdapterWritePacket  one whole IPv4 packet handed to the host as received traffic
//   AdapterClearIrp     releases the pending read so that the device can be closed
//
// A request either completes at once, is pending (then `record.pending` says what to wait
// on and CompletedBytes fetches the result), or fails with a system error code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/event.h"

namespace kavlen {

inline constexpr std::uint32_t kAdapterReadSize = 4092;
// 192.168.25.100, the host's side of the adapter.
inline constexpr std::uint32_t AdapterHostAddress = 0xC0A81964u;
inline constexpr const char* kAdapterDefaultName = "vepna";

enum class IoStatus { kDone, kPending, kError };

struct IoResult {
  IoStatus status = IoStatus::kError;
  std::uint32_t bytes = 0;  // bytes transferred when done; as reported when failed
  int error = 0;            // system error code when failed
};

class AdapterRecord {
 public:
  AdapterRecord() : event_(Event::Mode::kManualReset) {}
  bool valid() const { return event_.valid(); }
  Event& event() { return event_; }

  // What a wait for the pending request includes. The device sets it when it answers
  // kPending; on Windows it is the record's event itself.
  Waitable pending;
  // The device's own bookkeeping of the pending request.
  void* buffer = nullptr;
  std::uint32_t capacity = 0;

 private:
  Event event_;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual IoResult Start(AdapterRecord& record) = 0;
  virtual IoResult ReadPacket(AdapterRecord& record, std::uint8_t* out, std::uint32_t capacity) = 0;
  virtual IoResult WritePacket(AdapterRecord& record, const std::uint8_t* packet,
                               std::uint32_t length) = 0;
  virtual IoResult ClearIrp(AdapterRecord& record) = 0;
  // The byte count of the request that completed on `record`, without waiting.
  virtual std::uint32_t CompletedBytes(AdapterRecord& record) = 0;
  // The largest packet the host sends through the adapter (its MTU), or 0 when the device
  // does not say.
  virtual std::uint32_t Mtu() { return 0; }
};

// Opens the platform's adapter device. `name` selects the device (the TUN interface on
// Linux). Null with `error` set when it cannot be opened.
std::unique_ptr<Adapter> OpenAdapterDevice(const std::string& name, int* error);

// The adapter and its records, owned by the main thread for the whole run (null before
// start-up opened them and after shutdown closed them). Other threads read them while the main
// thread sets them, hence atomic; a user loads each once and checks it for null.
extern std::atomic<Adapter*> AdapterDevice;
extern std::atomic<AdapterRecord*> ReadOverlapped;   // the pump's start and reads
extern std::atomic<AdapterRecord*> WriteOverlapped;  // the link receive thread's deliveries
extern std::atomic<AdapterRecord*> PumpOverlapped;   // acknowledgements from the pump thread

// How a caller's request ended, by the rule every caller but the clear request shares:
// done at once, then StopEvent checked with zero wait (unless the caller skips that);
// pending, then a wait on the record and StopEvent where only the record counts as done;
// any other error is a failure.
enum class AdapterOutcome { kDone, kStopped, kFailed };

struct AdapterCompletion {
  AdapterOutcome outcome = AdapterOutcome::kFailed;
  bool was_pending = false;
  std::uint32_t bytes = 0;  // bytes transferred when done
  IoResult raw;             // what the device answered first
};

AdapterCompletion AwaitAdapterRequest(Adapter& adapter, AdapterRecord& record, IoResult result,
                                      bool check_stop_when_done = true);

// Writes one packet on `record` and waits for it by the shared rule. The caller's own
// record keeps writers on different threads apart.
AdapterCompletion WriteAdapterPacket(Adapter& adapter, AdapterRecord& record,
                                     const std::uint8_t* packet, std::uint32_t length);

// How one inbound packet's delivery ended, for the links that report the way it failed.
enum class DeliveryEnd {
  kDelivered,
  kCancelled,      // done at once, but StopEvent was found signalled
  kRequestFailed,  // the write request failed at once
  kWaitFailed,     // the wait for a pending write ended other than by the write
};

struct InboundDelivery {
  DeliveryEnd end = DeliveryEnd::kRequestFailed;
  int error = 0;  // the system error code of a failed request, else 0
};

// "ToInside": hands one packet a link received to the host on WriteOverlapped, resets the
// record's event and counts the packet as received. A failure writes the trace every link
// shares ("ToInside ... ", "Cancel event was detected"); the link then ends its loop.
InboundDelivery DeliverInboundPacket(const std::uint8_t* packet, std::uint32_t length);

}  // namespace kavlen
