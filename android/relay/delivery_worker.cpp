#include "android/relay/delivery_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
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

struct WorkerThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

// The worker threads of the run, for the join at the end.
struct Registry {
  Mutex lock;
  std::vector<std::unique_ptr<WorkerThread>> threads KAVLEN_GUARDED_BY(lock);
  std::uint64_t started KAVLEN_GUARDED_BY(lock) = 0;
  std::atomic<std::uint32_t> idle_limit_ms{kWorkerIdleLimitMs};
  std::atomic<std::uint64_t> passes{0};
};

Registry& TheRegistry() {
  // Never destroyed: workers may still be ending when the process exits.
  static Registry* registry = new Registry;
  return *registry;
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

// Writes one packet on the worker's own record and counts it, when asked, once the adapter
// took it.
bool Deliver(AdapterRecord& record, const std::uint8_t* packet, std::uint32_t length, bool count) {
  Adapter* adapter = AdapterDevice;
  if (!adapter) return false;
  AdapterCompletion done =
      AwaitAdapterRequest(*adapter, record, adapter->WritePacket(record, packet, length), false);
  record.event().Reset();
  if (done.outcome != AdapterOutcome::kDone) return false;
  if (count) CountReceived(length);
  return true;
}

// Reads a queued message. The receive loop checked it before queueing it, so this fails only
// if the store handed back something else.
bool ReadQueued(const std::vector<std::uint8_t>& message, PhoneMessage* m) {
  return ParsePhoneMessage(message.data(), message.size(), message.size(), m) ==
             PhoneParse::kMessage &&
         m->size() == message.size() && m->kind == RelayTcpData &&
         m->payload_length <= kMaxTcpPayloadToHost;
}

// Whether the host's last window lets the worker send now. It sends while the host's last
// pure ACK showed more than the threshold; a host whose window has never been above the
// threshold, or that has stayed at or below it for a stall, is sent to whenever its window has
// room, or it might never be sent to again.
bool WindowOpen(const Connection& c, const ConnectionRow& row, bool stalled)
    KAVLEN_REQUIRES(c.lock) {
  return row.last_window > kWorkerWindowThreshold ||
         (row.last_window > 0 && (stalled || c.largest_wnd_from_host <= kWorkerWindowThreshold));
}

enum class Pass {
  kDelivered,  // wrote bytes: the next pass when its turn comes
  kWaiting,    // nothing could go: look again after a poll
  kIdle,       // the queue is empty
  kEnd,        // the worker is done, without a word to the phone
  kFailed,     // an adapter write failed
};

struct WorkerState {
  std::uint64_t stall_since = 0;  // data queued and nothing delivered since; 0 while not
  std::uint64_t last_probe = 0;
  bool established = false;  // what the last successful read of the row said
};

// One look at the connection, under its lock.
Pass RunPass(Connection& c, WorkerState& w, const HostPacketWriter& write,
             const HostPacketWriter& probe, std::vector<std::uint8_t>& message)
    KAVLEN_REQUIRES(c.lock) {
  if (c.forgotten) return Pass::kEnd;  // the host reset it, or the key started over
  ConnectionRow row;
  const int got = GetConnection(c.key, &row);
  if (got == 1) w.established = row.state == ConnEstablished;
  const bool draining = got == 1 && (row.state == ConnDraining ||
                                     (row.state == ConnEstablished && c.close_requested));
  if (got == 0 || (got == 1 && !w.established && !draining)) {
    // The phone closed it with nothing queued, or the row is gone: end without a word to the
    // phone.
    w.established = false;
    return Pass::kEnd;
  }
  TheRegistry().passes.fetch_add(1, std::memory_order_relaxed);

  const std::uint64_t now = MonotonicMs();
  const bool stalled = w.stall_since != 0 && now - w.stall_since >= kWorkerStallMs;
  bool delivered = false;
  bool queue_empty = false;
  if (got == 1 && WindowOpen(c, row, stalled)) {
    std::uint64_t position = 0;
    const int found = PeekOldestBufferedMessage(c.key, &position, &message);
    PhoneMessage m;
    if (found == 1 && !ReadQueued(message, &m)) {
      DeleteBufferedMessage(c.key, position);
      c.head_written = 0;
    } else if (found == 1) {
      // What is left of the oldest message, as far as the host's window has room for it.
      const std::uint32_t offset = c.head_written;
      const auto sequence = static_cast<std::uint32_t>(position) + offset;
      const std::uint32_t left = m.payload_length - offset;
      const std::uint32_t room = c.WindowRoom(sequence);
      if (room >= left) {
        // The whole rest goes: the message leaves the queue first, and is lost if the write
        // fails.
        DeleteBufferedMessage(c.key, position);
        c.head_written = 0;
        c.CountQueued(-static_cast<std::int64_t>(left));
        c.progress_ms = now;
        if (!WriteToHost(c, sequence, kTcpPsh | kTcpAck, m.payload + offset, left, write)) {
          return Pass::kFailed;
        }
        delivered = true;
      } else if (room > 0) {
        // A message larger than the host's window: the part that fits now, without PSH (the
        // message goes on); the rest as the window opens.
        const std::uint32_t piece = std::min(room, kMaxTcpPayloadToHost);
        c.head_written += piece;
        c.CountQueued(-static_cast<std::int64_t>(piece));
        c.progress_ms = now;
        if (!WriteToHost(c, sequence, kTcpAck, m.payload + offset, piece, write)) {
          return Pass::kFailed;
        }
        delivered = true;
      }
    } else if (found == 0) {
      queue_empty = true;
    }
    // Otherwise the host has no room yet, or the store failed: look again on the next pass.
  }

  if (delivered || queue_empty) {
    w.stall_since = 0;
  } else {
    if (w.stall_since == 0) w.stall_since = now;
    // Nothing fitted even with the stall's leave: ask the host for its window, once a stall.
    if (stalled && got == 1 && now - w.last_probe >= kWorkerStallMs && c.queued_to_host > 0) {
      WriteToHost(c, c.SeqToHost() - 1, kTcpAck, nullptr, 0, probe);
      w.last_probe = now;
      c.AskedHost(now);
    }
  }

  if (draining) {
    if (queue_empty) {
      // Every queued byte went out: the FIN+ACK follows, sent again until acknowledged.
      return CloseTowardHost(c, write) ? Pass::kEnd : Pass::kFailed;
    }
    if (c.HostSilent(now) || now - c.close_started_ms >= kCloseDrainUpperBoundMs) {
      // The host says nothing any more (or the drain never ends): the rest is lost, and a reset
      // at the first byte it lacks says so (a FIN there would pass the missing tail off as a
      // clean end).
      MarkConnectionClosed(c.key);
      ForgetConnection(c);
      WriteToHost(c, c.SeqToHost(), kTcpRst | kTcpAck, nullptr, 0, write);
      return Pass::kEnd;
    }
  }
  // A worker that only carried data from before the host's handshake ACK hands the connection
  // back to direct delivery as soon as its queue is empty.
  if (queue_empty && !draining && row.initial_window != 0) return Pass::kEnd;
  if (delivered) return Pass::kDelivered;
  return queue_empty && !draining ? Pass::kIdle : Pass::kWaiting;
}

}  // namespace

void DeliveryWorker(std::shared_ptr<Connection> c) {
  AdapterRecord record;
  if (!record.valid()) {
    MutexLock hold(c->lock);
    c->worker = false;
    return;
  }
  const HostPacketWriter write = [&record](const std::uint8_t* packet, std::uint32_t length) {
    return Deliver(record, packet, length, true);
  };
  // A window probe carries nothing for the host and is not counted as received.
  const HostPacketWriter probe = [&record](const std::uint8_t* packet, std::uint32_t length) {
    return Deliver(record, packet, length, false);
  };
  WorkerState w;
  std::vector<std::uint8_t> message;
  Pace pace;
  bool paced = false;
  std::uint64_t idle_since = 0;  // when the queue was first seen empty; 0 while it is not
  const std::uint32_t idle_limit = TheRegistry().idle_limit_ms.load();

  for (;;) {
    if (!KeepRunning) break;
    // The pace is kept outside the connection's lock, so that the pump is never held up by it.
    if (paced) pace.AwaitTurn();
    Pass pass;
    {
      MutexLock hold(c->lock);
      pass = RunPass(*c, w, write, probe, message);
      if (pass == Pass::kEnd) {
        c->worker = false;
        return;
      }
      if (pass == Pass::kIdle) {
        const std::uint64_t now = MonotonicMs();
        if (idle_since == 0) idle_since = now;
        if (now - idle_since >= idle_limit) {
          c->worker = false;
          return;
        }
      } else {
        idle_since = 0;
      }
    }
    if (pass == Pass::kFailed) break;
    paced = pass == Pass::kDelivered;
    if (paced) {
      pace.Delivered();
      continue;  // the next message, when its turn comes
    }
    if (StopEvent().Wait(kWorkerPollMs)) break;
  }

  // The program stops, or the adapter failed: a connection still open on the phone is closed
  // there, unless the phone itself already closed it, or the host's reset already told it.
  bool closed_already = false;
  {
    MutexLock hold(c->lock);
    closed_already = c->close_requested || c->forgotten;
    c->worker = false;
  }
  if (w.established && !closed_already) {
    std::uint8_t close[kRelayHeaderSize];
    BuildRelayClose(c->key, close);
    AdbWrite(close, sizeof close);
  }
}

void StartDeliveryWorker(Connection& c) {
  if (c.worker) return;
  Registry& r = TheRegistry();
  std::vector<std::unique_ptr<WorkerThread>> ended;
  {
    MutexLock hold(r.lock);
    // Threads that finished are joined here, so none pile up over a long run.
    for (auto it = r.threads.begin(); it != r.threads.end();) {
      if ((*it)->done) {
        ended.push_back(std::move(*it));
        it = r.threads.erase(it);
      } else {
        ++it;
      }
    }
    auto worker = std::make_unique<WorkerThread>();
    WorkerThread* self = worker.get();
    try {
      worker->thread = std::thread([self, connection = c.shared_from_this()] {
        DeliveryWorker(connection);
        self->done = true;
      });
      r.threads.push_back(std::move(worker));
      ++r.started;
      c.worker = true;
    } catch (const std::system_error&) {
      // No thread: the data stays queued until the next message tries again.
    }
  }
  for (auto& worker : ended) worker->thread.join();
}

bool HandOverCloseToWorker(Connection& c) {
  if (!c.worker) return false;
  c.close_requested = true;
  c.close_started_ms = MonotonicMs();
  return true;
}

void JoinDeliveryWorkers() {
  Registry& r = TheRegistry();
  for (;;) {
    std::vector<std::unique_ptr<WorkerThread>> all;
    {
      MutexLock hold(r.lock);
      all.swap(r.threads);
    }
    if (all.empty()) break;
    for (auto& worker : all) worker->thread.join();
  }
  // The relay's timer is the last thread of the relay's delivery.
  StopRelayTimer();
}

std::uint64_t DeliveryWorkersStarted() {
  Registry& r = TheRegistry();
  MutexLock hold(r.lock);
  return r.started;
}

std::uint64_t DeliveryWorkerPasses() {
  return TheRegistry().passes.load();
}

void SetDeliveryWorkerIdleLimit(std::uint32_t idle_ms) {
  TheRegistry().idle_limit_ms = idle_ms ? idle_ms : kWorkerIdleLimitMs;
}

bool DeliveryWorkerRunning(const RelayKey& key) {
  std::shared_ptr<Connection> c = FindConnection(key);
  if (!c) return false;
  MutexLock hold(c->lock);
  return c->worker;
}

}  // namespace kavlen
