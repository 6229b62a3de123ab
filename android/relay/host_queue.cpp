#include "android/relay/host_queue.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "android/relay/connection_store.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "base/event.h"
#include "process/state.h"

namespace kavlen {
namespace {

struct Timer {
  Mutex lock;
  CondVar wake;
  std::thread thread KAVLEN_GUARDED_BY(lock);
  bool running KAVLEN_GUARDED_BY(lock) = false;
  bool stop KAVLEN_GUARDED_BY(lock) = false;
  // A deadline the timer may not know of yet.
  std::uint64_t earliest_ms KAVLEN_GUARDED_BY(lock) = 0;
  std::atomic<std::uint64_t> retransmissions{0};
};

Timer& TheTimer() {
  // Never destroyed: the timer may still be running when the process exits.
  static Timer* timer = new Timer;
  return *timer;
}

void TimerLoop();

// The first byte the host lacks of what is queued.
std::uint32_t FirstUnacknowledged(const Connection& c) KAVLEN_REQUIRES(c.lock) {
  return c.segments.empty() ? c.end_to_host : c.segments.front().sequence;
}

bool InFlight(const Connection& c) KAVLEN_REQUIRES(c.lock) {
  return c.next > 0 || c.fin_sent;
}

bool Holds(const Connection& c) KAVLEN_REQUIRES(c.lock) {
  return !c.segments.empty() || c.fin_requested;
}

// Segments [first, first + count) as one segment (c.lock held). They follow each other without a
// gap and together carry at most kMaxTcpPayloadToHost bytes. `push`: PSH with the ACK, unless
// the piece ends where the window cut a message short.
bool SendSegments(Connection& c, std::size_t first, std::size_t count, bool push,
                  const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock) {
  thread_local std::vector<std::uint8_t> joined;
  const Segment& s = c.segments[first];
  const std::uint8_t* payload = s.payload.data();
  auto length = static_cast<std::uint32_t>(s.payload.size());
  if (count > 1) {
    joined.clear();
    for (std::size_t i = first; i < first + count; ++i) {
      joined.insert(joined.end(), c.segments[i].payload.begin(), c.segments[i].payload.end());
    }
    payload = joined.data();
    length = static_cast<std::uint32_t>(joined.size());
  }
  return WriteToHost(c, s.sequence, push ? kTcpPsh | kTcpAck : kTcpAck, payload, length, write);
}

bool SendFin(Connection& c, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock) {
  c.fin_sent = true;
  if (!c.row_closed) {
    // The phone's close reaches the host: from now on the row is closed, and only this record
    // remains until the host has everything.
    c.row_closed = true;
    MarkConnectionClosed(c.key);
  }
  return WriteToHost(c, c.end_to_host, kTcpFin | kTcpAck, nullptr, 0, write);
}

// Writes the segments not written yet while the host's window has room, then the FIN once every
// byte is out (c.lock held). Arms the timeout when something went out with none running.
bool Transmit(Connection& c, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock) {
  if (c.forgotten) return true;
  bool sent = false;
  bool ok = true;
  while (c.next < c.segments.size()) {
    // As many waiting segments as make one packet and fit the window go together: the host
    // takes a large segment for the cost of a small one.
    const std::uint32_t start = c.segments[c.next].sequence;
    std::uint32_t length = 0;
    std::size_t count = 0;
    for (std::size_t i = c.next; i < c.segments.size(); ++i) {
      const Segment& s = c.segments[i];
      const auto more = static_cast<std::uint32_t>(s.payload.size());
      if (s.sequence != start + length || length + more > kMaxTcpPayloadToHost ||
          !c.FitsWindow(start, length + more)) {
        break;
      }
      length += more;
      ++count;
    }
    bool push = true;
    if (count == 0) {
      // A message larger than the room the host's window has goes out in pieces: the part
      // that fits now, the rest as the window opens.
      const std::uint32_t room = std::min(c.WindowRoom(start), kMaxTcpPayloadToHost);
      if (room == 0) break;
      Segment& head = c.segments[c.next];
      Segment rest;
      rest.sequence = start + room;
      rest.payload.assign(head.payload.begin() + room, head.payload.end());
      head.payload.resize(room);
      c.segments.insert(c.segments.begin() + static_cast<std::ptrdiff_t>(c.next) + 1,
                        std::move(rest));
      count = 1;
      push = false;
    }
    const std::size_t first = c.next;
    for (std::size_t i = first; i < first + count; ++i) c.segments[i].starts_packet = i == first;
    c.next += count;
    sent = true;
    if (!SendSegments(c, first, count, push, write)) {
      ok = false;
      break;
    }
  }
  if (ok && c.fin_requested && !c.fin_sent && c.next == c.segments.size()) {
    sent = true;
    ok = SendFin(c, write);
  }
  if (c.deadline_ms == 0 && (sent || c.next < c.segments.size())) {
    // Something is in flight, or the window is shut with data waiting (the timeout then asks
    // the host for its window).
    ArmRelayTimer(c, c.timeout_ms);
  }
  return ok;
}

// Everything from the host's acknowledgement on counts as not written (c.lock held).
void Rewind(Connection& c) KAVLEN_REQUIRES(c.lock) {
  if (InFlight(c)) TheTimer().retransmissions.fetch_add(1);
  c.next = 0;
  c.fin_sent = false;
  c.duplicates = 0;
  c.recovering = false;
}

// The hole at the host's acknowledgement filled again (c.lock held): the segments that went out
// in one packet with the first unacknowledged one, since the adapter loses a packet whole.
bool RetransmitFirst(Connection& c, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock) {
  TheTimer().retransmissions.fetch_add(1);
  if (c.next > 0) {
    const std::uint32_t start = c.segments.front().sequence;
    std::uint32_t length = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < c.next; ++i) {
      const auto more = static_cast<std::uint32_t>(c.segments[i].payload.size());
      if ((i > 0 && c.segments[i].starts_packet) || c.segments[i].sequence != start + length ||
          length + more > kMaxTcpPayloadToHost) {
        break;
      }
      length += more;
      ++count;
    }
    return SendSegments(c, 0, count, true, write);
  }
  if (c.fin_sent) return WriteToHost(c, c.end_to_host, kTcpFin | kTcpAck, nullptr, 0, write);
  return true;
}

enum class Expiry { kGoOn, kReset, kGiveUp };

// The timeout of `c` ran out (c.lock held).
Expiry Expire(Connection& c, std::uint64_t now, const HostPacketWriter& write)
    KAVLEN_REQUIRES(c.lock) {
  c.deadline_ms = 0;
  if (c.fin_requested) {
    // The close waits for a host that answers; one that says nothing at all, or a drain that
    // never ends, is given up.
    if (c.HostSilent(now) || now - c.close_started_ms >= kCloseDrainUpperBoundMs) {
      return c.segments.empty() ? Expiry::kGiveUp : Expiry::kReset;
    }
  }
  if (InFlight(c)) {
    Rewind(c);
    Transmit(c, write);
    c.AskedHost(now);
  } else if (c.next < c.segments.size()) {
    // The window is shut: an acknowledgement one byte behind makes the host show it.
    WriteToHost(c, FirstUnacknowledged(c) - 1, kTcpAck, nullptr, 0, write);
    c.AskedHost(now);
  }
  c.timeout_ms = std::min(c.timeout_ms * 2, kRetransmitMaxMs);
  if (Holds(c) && c.deadline_ms == 0) ArmRelayTimer(c, c.timeout_ms);
  return Expiry::kGoOn;
}

// The timer's writes, on an adapter record of its own.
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
  Timer& timer = TheTimer();
  AdapterRecord record;
  const HostPacketWriter write = [&record](const std::uint8_t* packet, std::uint32_t length) {
    return TimerWrite(record, packet, length);
  };
  for (;;) {
    {
      MutexLock hold(timer.lock);
      // A bounded wait, so that a stop that clears KeepRunning alone is seen too.
      const std::uint64_t now = MonotonicMs();
      std::uint64_t until = now + 500;
      if (timer.earliest_ms != 0) until = std::min(until, std::max(timer.earliest_ms, now));
      if (!timer.stop && until > now && (timer.earliest_ms == 0 || timer.earliest_ms > now)) {
        timer.wake.WaitFor(timer.lock, static_cast<std::uint32_t>(until - now));
      }
      if (timer.stop || !KeepRunning) {
        timer.running = false;
        return;
      }
      if (timer.earliest_ms != 0 && timer.earliest_ms > MonotonicMs()) continue;
      timer.earliest_ms = 0;
    }
    std::uint64_t earliest = 0;
    for (const auto& c : AllConnections()) {
      MutexLock hold(c->lock);
      if (c->forgotten || c->deadline_ms == 0) continue;
      const std::uint64_t now = MonotonicMs();
      if (c->deadline_ms <= now) {
        switch (Expire(*c, now, write)) {
          case Expiry::kGoOn:
            break;
          case Expiry::kReset: {
            // The host took nothing it could be given: the rest is lost, and a reset at the
            // first byte it lacks says so (a FIN there would pass the missing tail off as a
            // clean end). The connection is forgotten before the host hears it.
            const std::uint32_t lacking = FirstUnacknowledged(*c);
            if (!c->row_closed) MarkConnectionClosed(c->key);
            ForgetConnection(*c);
            WriteToHost(*c, lacking, kTcpRst | kTcpAck, nullptr, 0, write);
            continue;
          }
          case Expiry::kGiveUp:
            if (!c->row_closed) MarkConnectionClosed(c->key);
            ForgetConnection(*c);
            continue;
        }
      }
      if (c->deadline_ms != 0 && (earliest == 0 || c->deadline_ms < earliest)) {
        earliest = c->deadline_ms;
      }
    }
    if (earliest != 0) {
      MutexLock hold(timer.lock);
      if (timer.earliest_ms == 0 || earliest < timer.earliest_ms) timer.earliest_ms = earliest;
    }
  }
}

// The calling thread's batch (see BeginHostQueueBatch): the connections that got bytes in it.
thread_local bool batching = false;
thread_local std::vector<std::shared_ptr<Connection>> batched;

}  // namespace

void ArmRelayTimer(Connection& c, std::uint32_t ms) {
  c.deadline_ms = MonotonicMs() + ms;
  Timer& timer = TheTimer();
  MutexLock hold(timer.lock);
  if (timer.stop) return;
  if (!timer.running) {
    if (timer.thread.joinable()) timer.thread.join();  // ended by itself earlier
    try {
      timer.thread = std::thread(TimerLoop);
      timer.running = true;
    } catch (const std::system_error&) {
      return;  // the next armed timeout tries again
    }
  }
  if (timer.earliest_ms == 0 || c.deadline_ms < timer.earliest_ms) {
    timer.earliest_ms = c.deadline_ms;
    timer.wake.NotifyAll();
  }
}

void BeginHostQueueBatch() {
  batching = true;
}

bool EndHostQueueBatch(const HostPacketWriter& write) {
  batching = false;
  bool ok = true;
  for (const auto& c : batched) {
    MutexLock hold(c->lock);
    if (ok) ok = Transmit(*c, write);
  }
  batched.clear();
  return ok;
}

bool QueueToHost(Connection& c, std::uint32_t sequence, const std::uint8_t* payload,
                 std::uint32_t length, const HostPacketWriter& write) {
  if (c.forgotten) return true;  // closed meanwhile: the bytes have nowhere to go
  Segment& s = c.segments.emplace_back();
  s.sequence = sequence;
  s.payload.assign(payload, payload + length);
  c.end_to_host = s.end();
  c.CountQueued(length);
  if (batching) {
    std::shared_ptr<Connection> self = c.shared_from_this();
    if (std::find(batched.begin(), batched.end(), self) == batched.end()) batched.push_back(self);
    return true;
  }
  return Transmit(c, write);
}

bool CloseTowardHost(Connection& c, const HostPacketWriter& write) {
  if (c.forgotten || c.fin_requested) return true;
  if (c.segments.empty()) c.end_to_host = c.SeqToHost();
  c.fin_requested = true;
  c.close_started_ms = MonotonicMs();
  return Transmit(c, write);
}

bool HostAcknowledged(Connection& c, std::uint32_t acknowledgement, std::uint32_t payload_length,
                      bool window_moved, const HostPacketWriter& write) {
  if (c.forgotten || !Holds(c)) return false;
  const std::uint32_t acknowledged = FirstUnacknowledged(c);
  const std::uint32_t sent_end =
      c.fin_sent ? c.end_to_host + 1 : (c.next > 0 ? c.segments[c.next - 1].end() : acknowledged);
  bool closed = false;
  const std::uint64_t now = MonotonicMs();
  if (SequenceAfter(acknowledgement, acknowledged) && !SequenceAfter(acknowledgement, sent_end)) {
    // Progress: what the host has is forgotten.
    std::uint64_t freed = 0;
    while (!c.segments.empty()) {
      Segment& s = c.segments.front();
      if (SequenceAfter(s.end(), acknowledgement)) {
        if (SequenceAfter(acknowledgement, s.sequence)) {  // the host took part of it
          const std::uint32_t taken = acknowledgement - s.sequence;
          s.payload.erase(s.payload.begin(), s.payload.begin() + taken);
          s.sequence = acknowledgement;
          freed += taken;
        }
        break;
      }
      freed += s.payload.size();
      c.segments.pop_front();
      if (c.next > 0) --c.next;
    }
    c.CountQueued(-static_cast<std::int64_t>(freed));
    c.HostTook(freed);
    c.progress_ms = now;
    c.duplicates = 0;
    c.timeout_ms = kRetransmitInitialMs;
    c.deadline_ms = 0;
    if (c.fin_sent && acknowledgement == c.end_to_host + 1) {
      closed = true;
    } else if (c.recovering && SequenceAfter(c.recovery_end, acknowledgement)) {
      // Short of what was sent before the loss was seen: the next hole, sent at once.
      RetransmitFirst(c, write);
    } else {
      c.recovering = false;
    }
    if (!closed && InFlight(c)) ArmRelayTimer(c, c.timeout_ms);
  } else if (acknowledgement == acknowledged && payload_length == 0 && !window_moved &&
             InFlight(c) && !c.recovering && ++c.duplicates == kDuplicateAcksToRetransmit) {
    // Three duplicates: the host holds later segments but lacks the first one.
    c.recovering = true;
    c.recovery_end = sent_end;
    RetransmitFirst(c, write);
    ArmRelayTimer(c, c.timeout_ms);
  }
  if (closed) {
    // The host has every byte and the FIN: the close is complete.
    ForgetConnection(c);
    return true;
  }
  Transmit(c, write);
  return false;
}

void StopRelayTimer() {
  Timer& timer = TheTimer();
  std::thread thread;
  {
    MutexLock hold(timer.lock);
    timer.stop = true;
    timer.wake.NotifyAll();
    thread = std::move(timer.thread);
  }
  if (thread.joinable()) thread.join();
  MutexLock hold(timer.lock);
  timer.running = false;
  timer.stop = false;
  timer.earliest_ms = 0;
}

std::uint64_t HostQueueRetransmissions() {
  return TheTimer().retransmissions.load();
}

}  // namespace kavlen
