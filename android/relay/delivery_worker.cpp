#include "android/relay/delivery_worker.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/adb.h"
#include "android/relay/connection_store.h"
#include "android/relay/host_queue.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "base/event.h"
#include "process/state.h"

namespace kavlen {
namespace {

// What the receive loop has told a connection's worker. `notices` grows with every call
// for the key, so that a worker can tell whether something happened since it last looked.
struct Serving {
  std::uint64_t notices = 0;
  bool close_requested = false;
};

struct WorkerThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

// The workers of the run. A key is in `serving` exactly while one worker serves it; that
// worker alone removes it, so no second worker starts for the key in the meantime.
struct Registry {
  std::mutex lock;
  std::unordered_map<RelayKey, Serving, RelayKeyHash> serving;  // guarded by lock
  std::vector<std::unique_ptr<WorkerThread>> threads;           // guarded by lock
  std::uint64_t started = 0;                                    // guarded by lock
  std::atomic<std::uint32_t> idle_limit_ms{kWorkerIdleLimitMs};
  std::atomic<std::uint32_t> close_drain_limit_ms{kWorkerCloseDrainLimitMs};
  std::atomic<std::uint64_t> passes{0};
};

Registry& TheRegistry() {
  // Never destroyed: workers may still be ending when the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

Serving Look(const RelayKey& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.serving.find(key);
  return it == r.serving.end() ? Serving{} : it->second;
}

// The worker wants to end because it found nothing to do when it looked (`seen`). It may
// only if the receive loop has not queued anything or closed since; otherwise it looks
// again. Once it is out of `serving`, the receive loop starts a new worker for new data.
bool Retire(const RelayKey& key, const Serving& seen) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.serving.find(key);
  if (it != r.serving.end() && it->second.notices != seen.notices) return false;
  if (it != r.serving.end()) r.serving.erase(it);
  return true;
}

// Default mode's pace: at most one queued message a millisecond. Each delivery is due a
// millisecond after the one before was due, so neither the work of a pass nor a sleep's
// overshoot adds up over a long queue; after a pause (window shut, queue empty) it starts
// afresh rather than catching up in a burst.
class Pace {
 public:
  void Delivered() {
    const auto now = Clock::now();
    due_ = now - due_ > kStep ? now + kStep : due_ + kStep;
  }
  // Sleeps until the next delivery is due (less than a millisecond).
  void AwaitTurn() const {
    const auto now = Clock::now();
    if (due_ > now) std::this_thread::sleep_for(due_ - now);
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStep{kWorkerPaceMs};
  Clock::time_point due_{};
};

void Leave(const RelayKey& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.serving.erase(key);
}

enum class Delivery { kDone, kStopped, kFailed };

// Writes one packet on the worker's own record and counts it once the adapter took it
// (a window probe carries nothing and is not counted).
Delivery Deliver(AdapterRecord& record, const std::uint8_t* packet, std::uint32_t length,
                 bool count = true) {
  Adapter* adapter = AdapterDevice;
  if (!adapter) return Delivery::kFailed;
  AdapterCompletion done =
      AwaitAdapterRequest(*adapter, record, adapter->WritePacket(record, packet, length), false);
  record.event().Reset();
  switch (done.outcome) {
    case AdapterOutcome::kDone:
      if (count) CountReceived(length);
      return Delivery::kDone;
    case AdapterOutcome::kStopped:
      return Delivery::kStopped;
    case AdapterOutcome::kFailed:
      break;
  }
  return Delivery::kFailed;
}

// Reads a queued message. The receive loop checked it before queueing it, so this fails
// only if the store handed back something else.
bool ReadQueued(const std::vector<std::uint8_t>& message, PhoneMessage* m) {
  return ParsePhoneMessage(message.data(), message.size(), message.size(), m) ==
             PhoneParse::kMessage &&
         m->size() == message.size() && m->kind == RelayTcpData &&
         m->payload_length <= kMaxTcpPayloadToHost;
}

// One queued data message as a PSH+ACK segment at sequence `sequence`.
Delivery DeliverQueued(AdapterRecord& record, const PhoneMessage& m, std::uint32_t sequence,
                       const ConnectionRow& row, std::vector<std::uint8_t>& packet) {
  packet.resize(kTcpSegmentOverhead + m.payload_length);
  std::uint32_t length = BuildTcpSegment(
      packet.data(), m.remote_address, m.key.RemotePortHostOrder(), m.key.LocalPortHostOrder(),
      sequence, row.sequence_number, kTcpPsh | kTcpAck, m.payload, m.payload_length);
  // Noted before the write: an acknowledgement the pump sends meanwhile then starts within
  // the host's window rather than behind what the host has already taken.
  NoteDelivered(m.key, sequence + m.payload_length);
  return Deliver(record, packet.data(), length);
}

// The end of a close drain: every queued byte went out, and the FIN+ACK follows them; or the
// host took nothing for too long, and a reset at the first byte it lacks tells it the rest is
// lost (a FIN there would pass the missing tail off as a clean end). The row is closed.
void CloseTowardHost(AdapterRecord& record, const RelayKey& key, const ConnectionRow& row,
                     bool complete) {
  const std::uint32_t sequence = DeliveredEdge(key, row.ack_number);
  DeleteBufferedMessages(key);
  std::uint8_t segment[kTcpSegmentOverhead];
  BuildTcpSegment(segment, key.AddressHostOrder(), key.RemotePortHostOrder(),
                  key.LocalPortHostOrder(), sequence, row.sequence_number,
                  complete ? kTcpFin | kTcpAck : kTcpRst | kTcpAck, nullptr, 0);
  MarkConnectionClosed(key);
  Deliver(record, segment, sizeof segment);
}

// Whether the host's last window lets the worker send now. It sends while the host's last
// pure ACK showed more than the threshold; a host whose window has never been above the
// threshold, or that has stayed at or below it for a stall, is sent to whenever the message
// fits its window, or it might never be sent to again.
bool WindowOpen(const RelayKey& key, const ConnectionRow& row, bool stalled) {
  return row.last_window > kWorkerWindowThreshold ||
         (row.last_window > 0 && (stalled || LargestHostWindow(key) <= kWorkerWindowThreshold));
}

// An acknowledgement one byte behind what the host has taken: the host answers it at once
// with a pure ACK that shows its window as it is now.
void ProbeHost(AdapterRecord& record, const RelayKey& key, const ConnectionRow& row) {
  std::uint8_t segment[kTcpSegmentOverhead];
  BuildTcpSegment(segment, key.AddressHostOrder(), key.RemotePortHostOrder(),
                  key.LocalPortHostOrder(), DeliveredEdge(key, row.ack_number) - 1,
                  row.sequence_number, kTcpAck, nullptr, 0);
  Deliver(record, segment, sizeof segment, false);
}

bool WaitOrStop(std::uint32_t ms) {
  return StopEvent().Wait(ms);
}

}  // namespace

void DeliveryWorker(RelayKey key) {
  AdapterRecord record;
  if (!record.valid()) {
    Leave(key);
    return;
  }
  ConnectionRow row;
  bool established = false;  // what the last successful read of the row said
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> packet;
  Pace pace;
  std::uint64_t idle_since = 0;      // when the queue was first seen empty; 0 while it is not
  std::uint64_t drain_progress = 0;  // the last delivery of a close drain, or its start
  std::uint64_t stall_since = 0;     // data queued and nothing delivered since; 0 while not
  std::uint64_t last_probe = 0;
  const std::uint32_t idle_limit = TheRegistry().idle_limit_ms.load();
  const std::uint32_t close_drain_limit = TheRegistry().close_drain_limit_ms.load();

  for (;;) {
    Serving seen = Look(key);
    int got = GetConnection(key, &row);
    if (got == 1) established = row.state == ConnEstablished;
    const bool draining = got == 1 && (row.state == ConnDraining ||
                                       (row.state == ConnEstablished && seen.close_requested));
    if (got == 0 || (got == 1 && !established && !draining)) {
      // The phone closed it with nothing queued, the host reset it (which also purged the
      // queue), or the row is gone: end without a word to the phone.
      established = false;
      if (Retire(key, seen)) return;
      continue;
    }
    if (!KeepRunning) break;
    TheRegistry().passes.fetch_add(1, std::memory_order_relaxed);

    bool delivered = false;
    bool queue_empty = false;
    const bool stalled = stall_since != 0 && MonotonicMs() - stall_since >= kWorkerStallMs;
    if (got == 1 && WindowOpen(key, row, stalled)) {
      std::uint64_t position = 0;
      int found = PeekOldestBufferedMessage(key, &position, &message);
      const auto sequence = static_cast<std::uint32_t>(position);
      PhoneMessage m;
      if (found == 1 && !ReadQueued(message, &m)) {
        DeleteBufferedMessage(key, position, static_cast<std::uint32_t>(message.size()));
      } else if (found == 1 && FitsHostWindow(key, sequence, m.payload_length)) {
        pace.AwaitTurn();
        DeleteBufferedMessage(key, position, static_cast<std::uint32_t>(message.size()));
        if (DeliverQueued(record, m, sequence, row, packet) != Delivery::kDone) break;
        pace.Delivered();
        delivered = true;
      } else if (found == 0) {
        queue_empty = true;
      }
      // Otherwise the host has no room for the message yet, or the store failed: look again
      // on the next pass.
    }

    const std::uint64_t now = MonotonicMs();
    if (delivered || queue_empty) {
      stall_since = 0;
    } else {
      if (stall_since == 0) stall_since = now;
      // Nothing fitted even with the stall's leave: ask the host for its window, once a stall.
      if (stalled && got == 1 && now - last_probe >= kWorkerStallMs &&
          CountBufferedMessages(key) > 0) {
        ProbeHost(record, key, row);
        last_probe = now;
      }
    }

    if (draining) {
      if (!delivered && CountBufferedMessages(key) == 0) {
        CloseTowardHost(record, key, row, true);
        Leave(key);
        return;
      }
      if (delivered || drain_progress == 0) drain_progress = now;
      if (now - drain_progress >= close_drain_limit) {
        CloseTowardHost(record, key, row, false);
        Leave(key);
        return;
      }
    }

    // A worker that only carried data from before the host's handshake ACK hands the
    // connection back to direct delivery as soon as its queue is empty.
    if (queue_empty && !draining && row.initial_window != 0 && Retire(key, seen)) {
      return;
    }

    if (delivered) {
      idle_since = 0;
      continue;  // the next message, at once or when its turn comes (AwaitTurn)
    }
    if (WaitOrStop(kWorkerPollMs)) break;
    if (!queue_empty) {
      idle_since = 0;
      continue;
    }
    const std::uint64_t later = MonotonicMs();
    if (idle_since == 0) idle_since = later;
    if (later - idle_since >= idle_limit && !draining) {
      if (Retire(key, seen)) return;
      idle_since = later;
    }
  }

  // The program stops, or the adapter failed: a connection still open on the phone is
  // closed there, unless the phone itself already closed it.
  bool phone_closed = Look(key).close_requested;
  Leave(key);
  if (established && !phone_closed) {
    std::uint8_t close[kRelayHeaderSize];
    BuildRelayClose(key, close);
    AdbWrite(close, sizeof close);
  }
}

void StartDeliveryWorker(const RelayKey& key) {
  Registry& r = TheRegistry();
  std::vector<std::unique_ptr<WorkerThread>> ended;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    // Threads that finished are joined here, so none pile up over a long run.
    for (auto it = r.threads.begin(); it != r.threads.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = r.threads.erase(it);
      } else {
        ++it;
      }
    }
    auto [entry, inserted] = r.serving.try_emplace(key);
    if (!inserted) {
      ++entry->second.notices;
    } else {
      auto worker = std::make_unique<WorkerThread>();
      WorkerThread* self = worker.get();
      try {
        worker->thread = std::thread([self, key] {
          DeliveryWorker(key);
          self->done = true;
        });
        r.threads.push_back(std::move(worker));
        ++r.started;
      } catch (const std::system_error&) {
        // No thread: the data stays queued until the next message tries again.
        r.serving.erase(entry);
      }
    }
  }
  for (auto& worker : ended) worker->thread.join();
}

bool DeliveryWorkerRunning(const RelayKey& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.serving.count(key) != 0;
}

bool HandOverCloseToWorker(const RelayKey& key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.serving.find(key);
  if (it == r.serving.end()) return false;
  it->second.close_requested = true;
  ++it->second.notices;
  return true;
}

void JoinDeliveryWorkers() {
  Registry& r = TheRegistry();
  for (;;) {
    std::vector<std::unique_ptr<WorkerThread>> all;
    {
      std::lock_guard<std::mutex> hold(r.lock);
      all.swap(r.threads);
    }
    if (all.empty()) break;
    for (auto& worker : all) worker->thread.join();
  }
  // Throughput mode's retransmission timer is the last thread of the relay's delivery.
  StopRetransmissionTimer();
}

std::uint64_t DeliveryWorkersStarted() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.started;
}

std::uint64_t DeliveryWorkerPasses() {
  return TheRegistry().passes.load();
}

void SetDeliveryWorkerLimits(std::uint32_t idle_ms, std::uint32_t close_drain_ms) {
  TheRegistry().idle_limit_ms = idle_ms ? idle_ms : kWorkerIdleLimitMs;
  TheRegistry().close_drain_limit_ms = close_drain_ms ? close_drain_ms : kWorkerCloseDrainLimitMs;
}

}  // namespace kavlen
