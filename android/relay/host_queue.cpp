#include "android/relay/host_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/adapter.h"
#include "android/relay/connection_store.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "base/event.h"
#include "process/state.h"

namespace kavlen {
namespace {

// `a` comes after `b` in sequence-number order.
bool After(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

struct Segment {
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> payload;
  bool starts_packet = false;  // it began the packet it was last sent in
  std::uint32_t end() const { return sequence + static_cast<std::uint32_t>(payload.size()); }
};

// One connection's queue. `lock` is held while a sender writes, so that segments leave in
// sequence order whichever thread sends them.
struct Queue {
  explicit Queue(const RelayKey& k) : key(k) {}
  const RelayKey key;
  std::mutex lock;
  // Everything below is guarded by lock.
  bool dropped = false;               // no longer in the map: nothing more is sent
  std::deque<Segment> segments;       // unacknowledged, in order; [0, next) sent, the rest not
  std::size_t next = 0;               // the first segment not sent (since the last rewind)
  std::uint32_t acknowledged = 0;     // the host's acknowledgement: the first byte it lacks
  std::uint32_t end = 0;              // after the last queued byte
  std::uint32_t acknowledgement = 0;  // what our segments acknowledge of the host's data
  bool fin_requested = false;
  bool fin_sent = false;  // since the last rewind
  int duplicates = 0;
  bool recovering = false;         // sending again after duplicate acknowledgements ...
  std::uint32_t recovery_end = 0;  // ... until the host acknowledges this far
  std::uint64_t deadline_ms = 0;   // the retransmission timeout; 0 while none runs
  std::uint32_t timeout_ms = kRetransmitInitialMs;
  std::uint64_t progress_ms = 0;  // the host's last progress (for a close's drain limit)
  std::uint64_t bytes = 0;        // counted in the total

  bool InFlight() const { return next > 0 || fin_sent; }
  bool Empty() const { return segments.empty() && !fin_requested; }
};

struct Queues {
  std::mutex lock;
  std::unordered_map<RelayKey, std::shared_ptr<Queue>, RelayKeyHash> queues;  // guarded by lock
  // The bytes of every queue; guarded by tally_lock.
  std::mutex tally_lock;
  std::condition_variable drained;
  std::uint64_t total = 0;
  // The retransmission timer.
  std::mutex timer_lock;
  std::condition_variable timer_wake;
  std::thread timer;              // guarded by timer_lock
  bool timer_running = false;     // guarded by timer_lock
  bool timer_stop = false;        // guarded by timer_lock
  std::uint64_t earliest_ms = 0;  // a deadline the timer may not know of yet; guarded by timer_lock
  std::atomic<std::uint64_t> retransmissions{0};
};

Queues& TheQueues() {
  // Never destroyed: the timer may still be running when the process exits.
  static Queues* queues = new Queues;
  return *queues;
}

void Count(Queue& q, std::uint64_t bytes) {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> hold(all.tally_lock);
  q.bytes += bytes;
  all.total += bytes;
}

void Uncount(Queue& q, std::uint64_t bytes) {
  Queues& all = TheQueues();
  {
    std::lock_guard<std::mutex> hold(all.tally_lock);
    bytes = std::min(bytes, q.bytes);
    q.bytes -= bytes;
    all.total -= std::min(bytes, all.total);
  }
  all.drained.notify_all();
}

void TimerLoop();

// Arms `q`'s timeout `ms` from now (q.lock held) and makes sure the timer sees it.
void Arm(Queue& q, std::uint64_t now, std::uint32_t ms) {
  q.deadline_ms = now + ms;
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> hold(all.timer_lock);
  if (all.timer_stop) return;
  if (!all.timer_running) {
    if (all.timer.joinable()) all.timer.join();  // ended by itself earlier
    try {
      all.timer = std::thread(TimerLoop);
      all.timer_running = true;
    } catch (const std::system_error&) {
      return;  // the next queued segment tries again
    }
  }
  if (all.earliest_ms == 0 || q.deadline_ms < all.earliest_ms) {
    all.earliest_ms = q.deadline_ms;
    all.timer_wake.notify_all();
  }
}

std::shared_ptr<Queue> Find(const RelayKey& key) {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> hold(all.lock);
  auto it = all.queues.find(key);
  return it == all.queues.end() ? nullptr : it->second;
}

std::shared_ptr<Queue> FindOrMake(const RelayKey& key) {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> hold(all.lock);
  auto& slot = all.queues[key];
  if (!slot) slot = std::make_shared<Queue>(key);
  return slot;
}

// Drops every segment of a queue taken out of the map (q.lock held).
void Empty(Queue& q) {
  q.dropped = true;
  q.segments.clear();
  q.next = 0;
  q.fin_requested = false;
  q.deadline_ms = 0;
  Uncount(q, q.bytes);
}

void Drop(const std::shared_ptr<Queue>& q) {
  {
    Queues& all = TheQueues();
    std::lock_guard<std::mutex> hold(all.lock);
    auto it = all.queues.find(q->key);
    if (it != all.queues.end() && it->second == q) all.queues.erase(it);
  }
  std::lock_guard<std::mutex> hold(q->lock);
  Empty(*q);
}

// Segments [first, first + count) as one PSH+ACK (q.lock held). They follow each other without
// a gap and together carry at most kMaxTcpPayloadToHost bytes.
bool SendSegments(Queue& q, std::size_t first, std::size_t count, const HostPacketWriter& write) {
  thread_local std::vector<std::uint8_t> packet;
  thread_local std::vector<std::uint8_t> joined;
  const Segment& s = q.segments[first];
  const std::uint8_t* payload = s.payload.data();
  std::uint32_t length = static_cast<std::uint32_t>(s.payload.size());
  if (count > 1) {
    joined.clear();
    for (std::size_t i = first; i < first + count; ++i) {
      joined.insert(joined.end(), q.segments[i].payload.begin(), q.segments[i].payload.end());
    }
    payload = joined.data();
    length = static_cast<std::uint32_t>(joined.size());
  }
  packet.resize(kTcpSegmentOverhead + length);
  std::uint32_t size =
      BuildTcpSegment(packet.data(), q.key.AddressHostOrder(), q.key.RemotePortHostOrder(),
                      q.key.LocalPortHostOrder(), s.sequence, q.acknowledgement, kTcpPsh | kTcpAck,
                      payload, length);
  // Noted before the write: an acknowledgement the pump sends meanwhile then starts within the
  // host's window rather than behind what the host has already taken.
  NoteDelivered(q.key, s.sequence + length);
  return write(packet.data(), size);
}

bool SendControl(Queue& q, std::uint32_t sequence, std::uint8_t flags,
                 const HostPacketWriter& write) {
  std::uint8_t segment[kTcpSegmentOverhead];
  BuildTcpSegment(segment, q.key.AddressHostOrder(), q.key.RemotePortHostOrder(),
                  q.key.LocalPortHostOrder(), sequence, q.acknowledgement, flags, nullptr, 0);
  return write(segment, sizeof segment);
}

// Sends the segments not sent yet while the host's window has room, then the FIN once every
// byte is out (q.lock held). Arms the timeout when something went out with none running.
bool Transmit(Queue& q, const HostPacketWriter& write) {
  if (q.dropped) return true;
  bool sent = false;
  bool ok = true;
  while (q.next < q.segments.size()) {
    // As many waiting segments as make one packet and fit the window go together: the host
    // takes a large segment for the cost of a small one.
    const std::uint32_t start = q.segments[q.next].sequence;
    std::uint32_t length = 0;
    std::size_t count = 0;
    for (std::size_t i = q.next; i < q.segments.size(); ++i) {
      const Segment& s = q.segments[i];
      const auto more = static_cast<std::uint32_t>(s.payload.size());
      if (s.sequence != start + length || length + more > kMaxTcpPayloadToHost ||
          !FitsHostWindow(q.key, start, length + more)) {
        break;
      }
      length += more;
      ++count;
    }
    if (count == 0) break;
    const std::size_t first = q.next;
    for (std::size_t i = first; i < first + count; ++i) q.segments[i].starts_packet = i == first;
    q.next += count;
    sent = true;
    if (!SendSegments(q, first, count, write)) {
      ok = false;
      break;
    }
  }
  if (ok && q.fin_requested && !q.fin_sent && q.next == q.segments.size()) {
    q.fin_sent = true;
    sent = true;
    // The FIN counts one sequence number: an acknowledgement the pump sends from now on
    // starts after it.
    NoteDelivered(q.key, q.end + 1);
    ok = SendControl(q, q.end, kTcpFin | kTcpAck, write);
  }
  if (q.deadline_ms == 0 && (sent || q.next < q.segments.size())) {
    // Something is in flight, or the window is shut with data waiting (the timeout then
    // asks the host for its window).
    Arm(q, MonotonicMs(), q.timeout_ms);
  }
  return ok;
}

// Everything from the host's acknowledgement on counts as not sent (q.lock held).
void Rewind(Queue& q) {
  if (q.next > 0 || q.fin_sent) TheQueues().retransmissions.fetch_add(1);
  q.next = 0;
  q.fin_sent = false;
  q.duplicates = 0;
  q.recovering = false;
}

// The hole at the host's acknowledgement filled again (q.lock held): the segments that went
// out in one packet with the first unacknowledged one, since the adapter loses a packet whole.
bool RetransmitFirst(Queue& q, const HostPacketWriter& write) {
  TheQueues().retransmissions.fetch_add(1);
  if (q.next > 0) {
    const std::uint32_t start = q.segments.front().sequence;
    std::uint32_t length = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < q.next; ++i) {
      const auto more = static_cast<std::uint32_t>(q.segments[i].payload.size());
      if ((i > 0 && q.segments[i].starts_packet) || q.segments[i].sequence != start + length ||
          length + more > kMaxTcpPayloadToHost) {
        break;
      }
      length += more;
      ++count;
    }
    return SendSegments(q, 0, count, write);
  }
  if (q.fin_sent) return SendControl(q, q.end, kTcpFin | kTcpAck, write);
  return true;
}

// The retransmission timeout of `q` ran out (q.lock held). True when the connection is to be
// closed with a reset (a close whose drain made no progress for its limit).
bool Expire(Queue& q, std::uint64_t now, const HostPacketWriter& write) {
  q.deadline_ms = 0;
  if (q.fin_requested && now - q.progress_ms >= kWorkerCloseDrainLimitMs) return true;
  if (q.InFlight()) {
    Rewind(q);
    Transmit(q, write);
  } else if (q.next < q.segments.size()) {
    // The window is shut: an acknowledgement one byte behind makes the host show it.
    SendControl(q, q.acknowledged - 1, kTcpAck, write);
  }
  q.timeout_ms = std::min(q.timeout_ms * 2, kRetransmitMaxMs);
  if (!q.Empty()) Arm(q, now, q.timeout_ms);
  return false;
}

// The timer's writes, on a record of its own.
bool TimerWrite(AdapterRecord& record, const std::uint8_t* packet, std::uint32_t length) {
  Adapter* adapter = AdapterDevice;
  if (!adapter) return false;
  AdapterCompletion done =
      AwaitAdapterRequest(*adapter, record, adapter->WritePacket(record, packet, length), false);
  record.event().Reset();
  if (done.outcome != AdapterOutcome::kDone) return false;
  CountReceived(length);
  return true;
}

void TimerLoop() {
  Queues& all = TheQueues();
  AdapterRecord record;
  const HostPacketWriter write = [&record](const std::uint8_t* packet, std::uint32_t length) {
    return TimerWrite(record, packet, length);
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(all.timer_lock);
      // A bounded wait, so that a stop that clears KeepRunning alone is seen too.
      const std::uint64_t now = MonotonicMs();
      std::uint64_t until = now + 500;
      if (all.earliest_ms != 0) until = std::min(until, std::max(all.earliest_ms, now));
      all.timer_wake.wait_for(hold, std::chrono::milliseconds(until - now), [&] {
        return all.timer_stop || (all.earliest_ms != 0 && all.earliest_ms <= MonotonicMs());
      });
      if (all.timer_stop || !KeepRunning) {
        all.timer_running = false;
        return;
      }
      all.earliest_ms = 0;
    }
    std::vector<std::shared_ptr<Queue>> queues;
    {
      std::lock_guard<std::mutex> hold(all.lock);
      for (const auto& [key, q] : all.queues) queues.push_back(q);
    }
    std::uint64_t earliest = 0;
    for (const auto& q : queues) {
      const std::uint64_t now = MonotonicMs();
      bool reset = false;
      bool live = true;
      {
        std::lock_guard<std::mutex> hold(q->lock);
        if (q->dropped || q->deadline_ms == 0) continue;
        if (q->deadline_ms > now) {
          if (earliest == 0 || q->deadline_ms < earliest) earliest = q->deadline_ms;
          continue;
        }
      }
      // A queue whose connection is no longer open is never emptied by the host: forget it.
      // (The state is read without the queue's lock: the store takes locks of its own.)
      const int state = GetConnectionState(q->key);
      live = state == ConnEstablished || state == ConnDraining;
      std::uint32_t sequence = 0;
      {
        std::lock_guard<std::mutex> hold(q->lock);
        if (q->dropped) continue;
        if (live) {
          reset = Expire(*q, now, write);
          sequence = q->acknowledged;
          if (reset) SendControl(*q, sequence, kTcpRst | kTcpAck, write);
        }
        if (q->deadline_ms != 0 && (earliest == 0 || q->deadline_ms < earliest)) {
          earliest = q->deadline_ms;
        }
      }
      if (!live) {
        Drop(q);
      } else if (reset) {
        // The host took nothing for the drain limit: the rest is lost, and a reset at the
        // first byte it lacks says so (a FIN there would pass the missing tail off as a clean
        // end). Closing forgets the queue.
        MarkConnectionClosed(q->key);
        Drop(q);
      }
    }
    if (earliest != 0) {
      std::lock_guard<std::mutex> hold(all.timer_lock);
      if (all.earliest_ms == 0 || earliest < all.earliest_ms) all.earliest_ms = earliest;
    }
  }
}

// The calling thread's batch (see BeginHostQueueBatch): the queues that got segments in it.
thread_local bool batching = false;
thread_local std::vector<std::shared_ptr<Queue>> batched;

}  // namespace

void BeginHostQueueBatch() {
  batching = true;
}

bool EndHostQueueBatch(const HostPacketWriter& write) {
  batching = false;
  bool ok = true;
  for (const auto& q : batched) {
    std::lock_guard<std::mutex> hold(q->lock);
    if (ok) ok = Transmit(*q, write);
  }
  batched.clear();
  return ok;
}

bool QueueToHost(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement,
                 const std::uint8_t* payload, std::uint32_t length, const HostPacketWriter& write) {
  std::shared_ptr<Queue> q = FindOrMake(key);
  std::lock_guard<std::mutex> hold(q->lock);
  if (q->dropped) return true;  // closed meanwhile: the bytes have nowhere to go
  if (q->segments.empty() && !q->fin_requested) {
    // Nothing unacknowledged: the host has everything before these bytes.
    q->acknowledged = sequence;
    q->progress_ms = MonotonicMs();
  }
  q->acknowledgement = acknowledgement;
  Segment& s = q->segments.emplace_back();
  s.sequence = sequence;
  s.payload.assign(payload, payload + length);
  q->end = s.end();
  Count(*q, length);
  if (batching) {
    if (std::find(batched.begin(), batched.end(), q) == batched.end()) batched.push_back(q);
    return true;
  }
  return Transmit(*q, write);
}

bool CloseBehindHostQueue(const RelayKey& key, std::uint32_t acknowledgement,
                          const HostPacketWriter& write) {
  std::shared_ptr<Queue> q = Find(key);
  if (!q) return false;
  std::lock_guard<std::mutex> hold(q->lock);
  if (q->dropped || q->segments.empty() || q->fin_requested) return false;
  q->acknowledgement = acknowledgement;
  q->fin_requested = true;
  q->progress_ms = MonotonicMs();
  Transmit(*q, write);
  return true;
}

void HostAcknowledged(const RelayKey& key, std::uint32_t acknowledgement,
                      std::uint32_t payload_length, bool window_moved,
                      const HostPacketWriter& write) {
  std::shared_ptr<Queue> q = Find(key);
  if (!q) return;
  bool closed = false;
  {
    std::lock_guard<std::mutex> hold(q->lock);
    if (q->dropped || q->Empty()) return;
    const std::uint32_t sent_end =
        q->fin_sent ? q->end + 1 : (q->next > 0 ? q->segments[q->next - 1].end() : q->acknowledged);
    const std::uint64_t now = MonotonicMs();
    if (After(acknowledgement, q->acknowledged) && !After(acknowledgement, sent_end)) {
      // Progress: what the host has is forgotten.
      std::uint64_t freed = 0;
      while (!q->segments.empty()) {
        Segment& s = q->segments.front();
        if (After(s.end(), acknowledgement)) {
          if (After(acknowledgement, s.sequence)) {  // the host took part of it
            const std::uint32_t taken = acknowledgement - s.sequence;
            s.payload.erase(s.payload.begin(), s.payload.begin() + taken);
            s.sequence = acknowledgement;
            freed += taken;
          }
          break;
        }
        freed += s.payload.size();
        q->segments.pop_front();
        if (q->next > 0) --q->next;
      }
      Uncount(*q, freed);
      q->acknowledged = acknowledgement;
      q->progress_ms = now;
      q->duplicates = 0;
      q->timeout_ms = kRetransmitInitialMs;
      q->deadline_ms = 0;
      if (q->fin_sent && acknowledgement == q->end + 1) {
        closed = true;
      } else if (q->recovering && After(q->recovery_end, acknowledgement)) {
        // Short of what was sent before the loss was seen: the next hole, sent at once.
        RetransmitFirst(*q, write);
      } else {
        q->recovering = false;
      }
      if (!closed && q->InFlight()) Arm(*q, now, q->timeout_ms);
    } else if (acknowledgement == q->acknowledged && payload_length == 0 && !window_moved &&
               q->InFlight() && !q->recovering && ++q->duplicates == kDuplicateAcksToRetransmit) {
      // Three duplicates: the host holds later segments but lacks the first one.
      q->recovering = true;
      q->recovery_end = sent_end;
      RetransmitFirst(*q, write);
      Arm(*q, now, q->timeout_ms);
    }
    if (!closed) Transmit(*q, write);
  }
  if (closed) {
    // The host has every byte and the FIN: the close is complete.
    MarkConnectionClosed(key);
    Drop(q);
  }
}

bool HostQueueHolds(const RelayKey& key) {
  std::shared_ptr<Queue> q = Find(key);
  if (!q) return false;
  std::lock_guard<std::mutex> hold(q->lock);
  return !q->dropped && !q->Empty();
}

void DropHostQueue(const RelayKey& key) {
  if (std::shared_ptr<Queue> q = Find(key)) Drop(q);
}

void DropAllHostQueues() {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    Queues& all = TheQueues();
    std::lock_guard<std::mutex> hold(all.lock);
    for (const auto& [key, q] : all.queues) queues.push_back(q);
  }
  for (const auto& q : queues) Drop(q);
}

void DropHostQueuesOfClosedConnections() {
  std::vector<std::shared_ptr<Queue>> queues;
  {
    Queues& all = TheQueues();
    std::lock_guard<std::mutex> hold(all.lock);
    for (const auto& [key, q] : all.queues) queues.push_back(q);
  }
  for (const auto& q : queues) {
    const int state = GetConnectionState(q->key);
    if (state != ConnEstablished && state != ConnDraining) Drop(q);
  }
}

std::uint64_t HostQueueBytes() {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> hold(all.tally_lock);
  return all.total;
}

bool WaitHostQueueBytesAtMost(std::uint64_t bound, std::uint32_t ms) {
  Queues& all = TheQueues();
  std::unique_lock<std::mutex> hold(all.tally_lock);
  return all.drained.wait_for(hold, std::chrono::milliseconds(ms),
                              [&] { return all.total <= bound; });
}

void StopRetransmissionTimer() {
  Queues& all = TheQueues();
  std::thread timer;
  {
    std::lock_guard<std::mutex> hold(all.timer_lock);
    all.timer_stop = true;
    all.timer_wake.notify_all();
    timer = std::move(all.timer);
  }
  if (timer.joinable()) timer.join();
  std::lock_guard<std::mutex> hold(all.timer_lock);
  all.timer_running = false;
  all.timer_stop = false;
  all.earliest_ms = 0;
}

std::uint64_t HostQueueRetransmissions() {
  return TheQueues().retransmissions.load();
}

}  // namespace kavlen
