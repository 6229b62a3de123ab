/*
 * Keeps a process-wide map from relay key to connection record, and one total of the bytes all
 * records hold queued. A record enters through StartConnection; other threads look it up, lock it,
 * and use its methods for sequence, window and grant arithmetic until ForgetConnection drops its
 * queue and takes it out. CountQueued is the link between the two shared objects: it changes a
 * record's count and the total by the same amount and wakes threads in WaitLinkQueueChange when
 * bytes leave. Segments to the host are built and written here too, under the record's lock.
 */
#include "android/relay/connection_table.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "android/relay/connection_store.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "android/relay/relay_mode.h"
#include "base/event.h"

namespace kavlen {
namespace {

struct Table {
  Mutex lock;
  std::unordered_map<RelayKey, std::shared_ptr<Connection>, RelayKeyHash> records
      KAVLEN_GUARDED_BY(lock);
};

Table& TheTable() {
  // Never destroyed: a thread still ending at process exit may look a connection up.
  static Table* table = new Table;
  return *table;
}

// The limits are atomics because they are read without `lock`: Stalled, for one, runs under a
// connection's lock alone.
struct Budget {
  Mutex lock;
  CondVar changed;
  std::uint64_t total KAVLEN_GUARDED_BY(lock) = 0;
  std::atomic<std::uint64_t> taking_bound{kLinkQueueBound};
  std::atomic<std::uint64_t> spill_bound{kSpillBound};
  std::atomic<std::uint32_t> stalled_ms{kStalledMs};
};

Budget& TheBudget() {
  static Budget* budget = new Budget;
  return *budget;
}

void Notify() {
  Budget& b = TheBudget();
  // Taken for the notification too, so that a waiter between its look and its wait is not
  // missed for a whole slice.
  MutexLock hold(b.lock);
  b.changed.NotifyAll();
}

// Drops what `c` holds toward the host (its lock held).
void DropQueued(Connection& c) KAVLEN_REQUIRES(c.lock) {
  c.segments.clear();
  c.next = 0;
  c.head_written = 0;
  c.fin_requested = false;
  c.deadline_ms = 0;
  // The count decides whether the store is asked at all, so forgetting a connection with nothing
  // queued runs no SQL.
  if (c.queued_to_host > 0) {
    DeleteBufferedMessages(c.key);
    c.CountQueued(-static_cast<std::int64_t>(c.queued_to_host));
  }
}

}  // namespace

void Connection::NoteWritten(std::uint32_t next_byte) {
  // Compared by signed distance, so the edge crosses the wrap: from 0xFFFFFFF0 to 5 is 21 forward.
  // A segment sent again ends at or before the edge and leaves it alone.
  if (SequenceAfter(next_byte, seq_to_host)) seq_to_host = next_byte;
}

bool Connection::NoteHostWindow(std::uint32_t acknowledgement, std::uint16_t window) {
  // The shift is applied only when positive, as -1 stands for unscaled. The window is widened
  // first: 1000 with shift 8 is 256000, while 2000 gives 512000 and is cut to 262144 in the edge
  // below.
  const std::uint32_t offered = wnd_scale_from_host > 0
                                    ? std::uint32_t{window} << wnd_scale_from_host
                                    : std::uint32_t{window};
  const std::uint32_t edge = acknowledgement + std::min(offered, kMaxBytesInFlightToHost);
  if (window > largest_wnd_from_host) largest_wnd_from_host = window;
  seq_ack_from_host = acknowledgement;
  // The first window is taken whatever its value, because the edge's initial 0 is no real sequence
  // number to compare with.
  if (!has_wnd_from_host || SequenceAfter(edge, wnd_edge_from_host)) {
    wnd_edge_from_host = edge;
    has_wnd_from_host = true;
    return true;
  }
  return false;
}

std::uint32_t Connection::WindowRoom(std::uint32_t sequence) const {
  if (!has_wnd_from_host) return 0;
  // The signed difference turns a sequence past the edge into no room: edge 1000 and sequence 1200
  // give -200, so 0, where an unsigned result would be nearly 4 GiB.
  const auto room = static_cast<std::int32_t>(wnd_edge_from_host - sequence);
  return room > 0 ? static_cast<std::uint32_t>(room) : 0;
}

void Connection::CountQueued(std::int64_t bytes) {
  // The stall clock restarts when an empty queue gets its first bytes; otherwise a connection idle
  // for minutes would count as stalled at once.
  if (bytes > 0 && queued_to_host == 0) progress_ms = MonotonicMs();
  // A removal is cut to what is queued, so the unsigned count cannot wrap: taking 500 from 300
  // takes 300, here and from the link's total.
  if (bytes < 0)
    bytes = -static_cast<std::int64_t>(
        std::min<std::uint64_t>(queued_to_host, static_cast<std::uint64_t>(-bytes)));
  queued_to_host = static_cast<std::uint64_t>(static_cast<std::int64_t>(queued_to_host) + bytes);
  Budget& b = TheBudget();
  MutexLock hold(b.lock);
  b.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(b.total) + bytes);
  if (bytes < 0) b.changed.NotifyAll();
}

bool Connection::Stalled(std::uint64_t now) const {
  return queued_to_host > 0 && now - progress_ms >= TheBudget().stalled_ms.load();
}

std::uint16_t Connection::WindowToHost() const {
  if (!flow) return 0xFFFF;
  // A host shift of 0 still means scaling was agreed, hence >= 0. Shifting right rounds down, so
  // the window offered never exceeds what the phone allows.
  const int shift = wnd_scale_from_host >= 0 ? kOwnWindowShift : 0;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, wnd_to_phone >> shift));
}

bool Connection::TakeFromHost(std::uint32_t length) {
  if (!flow) return true;
  if (length > wnd_to_phone) return false;
  wnd_to_phone -= length;
  return true;
}

void Connection::HostTook(std::uint64_t bytes) {
  if (flow) {
    // The cap comes before the narrowing to 32 bits, where a count of exactly 2^32 would otherwise
    // become 0.
    taken_since_grant += static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 1u << 30));
  }
}

std::uint32_t Connection::TakeGrantDue() {
  if (!flow || taken_since_grant < kRelayInitialWindow / 2) return 0;
  // Each byte is handed out for granting once: the counter restarts here, so the caller has to
  // send what it gets. Below half the window the count is kept and goes on growing.
  const std::uint32_t grant = taken_since_grant;
  taken_since_grant = 0;
  return grant;
}

bool Connection::HostSilent(std::uint64_t now) const {
  // Silence runs from the first unanswered question, not from the last segment heard: heard at
  // 1000, asked at 3000, limit 5000 gives silent from 8000.
  return asked_host_ms > heard_from_host_ms && now - asked_host_ms >= SilentHostLimitMs();
}

std::uint64_t Connection::PositionOf(std::uint32_t sequence) {
  std::uint64_t position = sequence;
  if (has_position) {
    // The signed step from the previous position picks the nearest match in either direction. With
    // last_position 0xFFFFFFF0 and sequence 0x10 the step is 32, giving 0x100000010.
    const auto step =
        static_cast<std::int32_t>(sequence - static_cast<std::uint32_t>(last_position));
    position = last_position + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));
  }
  last_position = position;
  has_position = true;
  return position;
}

std::shared_ptr<Connection> StartConnection(const RelayKey& key, std::uint32_t seq_from_host,
                                            std::uint32_t seq_to_host) {
  auto fresh = std::make_shared<Connection>(key);
  {
    MutexLock hold(fresh->lock);
    fresh->seq_from_host = seq_from_host;
    fresh->seq_to_host = seq_to_host;
    if (FlowControlledStream()) {
      fresh->flow = true;
      fresh->wnd_to_phone = kRelayInitialWindow;
    }
    fresh->heard_from_host_ms = MonotonicMs();
    fresh->stream = RelayStreamsOpened();
  }
  std::shared_ptr<Connection> old;
  {
    // The table's lock is released before the old record's is taken. ForgetConnection takes them
    // in the order record, then table, so nesting them the other way here could deadlock.
    Table& t = TheTable();
    MutexLock hold(t.lock);
    auto& slot = t.records[key];
    old = std::move(slot);
    slot = fresh;
  }
  if (old) {
    MutexLock hold(old->lock);
    if (!old->forgotten) {
      // Already replaced in the table: only its bytes and its worker go.
      old->forgotten = true;
      DropQueued(*old);
    }
  }
  return fresh;
}

namespace {
std::atomic<std::uint64_t> streams_opened{0};
}  // namespace

void NoteRelayStreamOpened() {
  streams_opened.fetch_add(1);
}

std::uint64_t RelayStreamsOpened() {
  return streams_opened.load();
}

std::shared_ptr<Connection> FindConnection(const RelayKey& key) {
  Table& t = TheTable();
  MutexLock hold(t.lock);
  auto it = t.records.find(key);
  // The shared pointer keeps the record alive after it leaves the table, so a caller must check
  // `forgotten` once it holds the record's lock.
  return it == t.records.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Connection>> AllConnections() {
  Table& t = TheTable();
  MutexLock hold(t.lock);
  // A copy, so that callers can lock each record with the table's lock already released; a record
  // may be forgotten in between.
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(t.records.size());
  for (const auto& [key, c] : t.records) all.push_back(c);
  return all;
}

void ForgetConnection(Connection& c) {
  if (c.forgotten) return;
  c.forgotten = true;
  DropQueued(c);
  Table& t = TheTable();
  MutexLock hold(t.lock);
  auto it = t.records.find(c.key);
  // StartConnection puts the new record in the slot before it marks the old one forgotten. Erasing
  // by key alone could therefore remove the successor.
  if (it != t.records.end() && it->second.get() == &c) t.records.erase(it);
}

void ForgetConnection(const RelayKey& key) {
  // `c` outlives `hold`, so the mutex is unlocked before what may be the record's last reference
  // goes.
  if (std::shared_ptr<Connection> c = FindConnection(key)) {
    MutexLock hold(c->lock);
    ForgetConnection(*c);
  }
}

void ForgetAllConnections() {
  for (const auto& c : AllConnections()) {
    MutexLock hold(c->lock);
    ForgetConnection(*c);
  }
  Budget& b = TheBudget();
  MutexLock hold(b.lock);
  b.total = 0;
  b.changed.NotifyAll();
}

bool OpenRelayState() {
  ForgetAllConnections();
  return OpenConnectionStateStore();
}

void CloseRelayState() {
  // Done while the store is still open, so that the deletes of queued rows can run.
  ForgetAllConnections();
  CloseConnectionStateStore();
}

bool WriteToHostAcknowledging(Connection& c, std::uint32_t sequence, std::uint32_t acknowledgement,
                              std::uint8_t flags, const std::uint8_t* payload, std::uint32_t length,
                              const HostPacketWriter& write) {
  // One buffer per thread that only grows; `size`, not the vector's length, says how much of it is
  // this packet. The next call on the thread overwrites it.
  thread_local std::vector<std::uint8_t> packet;
  if (packet.size() < kTcpSegmentOverhead + length) packet.resize(kTcpSegmentOverhead + length);
  const std::uint32_t size =
      BuildTcpSegment(packet.data(), c.key.AddressHostOrder(), c.key.RemotePortHostOrder(),
                      c.key.LocalPortHostOrder(), sequence, acknowledgement, flags, payload, length,
                      c.WindowToHost());
  // A SYN and a FIN each count one sequence number.
  const std::uint32_t consumed = length + ((flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
  // A pure ACK moves nothing; a FIN with 100 bytes at 1000 moves the edge to 1101. This happens
  // before the write, whatever the write returns.
  if (consumed > 0 && !(flags & kTcpRst)) c.NoteWritten(sequence + consumed);
  return write(packet.data(), size);
}

bool WriteToHost(Connection& c, std::uint32_t sequence, std::uint8_t flags,
                 const std::uint8_t* payload, std::uint32_t length, const HostPacketWriter& write) {
  return WriteToHostAcknowledging(c, sequence, c.seq_from_host, flags, payload, length, write);
}

std::uint64_t LinkQueuedBytes() {
  Budget& b = TheBudget();
  MutexLock hold(b.lock);
  return b.total;
}

LinkQueueState LookAtLinkQueue() {
  LinkQueueState state;
  std::uint64_t largest = 0;
  const std::uint64_t now = MonotonicMs();
  for (const auto& c : AllConnections()) {
    // Records are locked one at a time, so the sums are not a snapshot of a single instant and
    // need not equal LinkQueuedBytes.
    MutexLock hold(c->lock);
    if (c->forgotten || c->queued_to_host == 0) continue;
    if (!c->Stalled(now)) {
      state.taking += c->queued_to_host;
      continue;
    }
    state.stalled += c->queued_to_host;
    if (c->queued_to_host > largest) {
      largest = c->queued_to_host;
      state.largest_stalled = c;
    }
  }
  return state;
}

void WaitLinkQueueChange(std::uint32_t ms) {
  Budget& b = TheBudget();
  MutexLock hold(b.lock);
  // A return does not say whether anything changed or the time ran out; the caller has to look at
  // the queue again.
  b.changed.WaitFor(b.lock, ms);
}

void SetLinkQueueBounds(std::uint64_t taking, std::uint64_t spill, std::uint32_t stalled_ms) {
  TheBudget().taking_bound = taking ? taking : kLinkQueueBound;
  TheBudget().spill_bound = spill ? spill : kSpillBound;
  TheBudget().stalled_ms = stalled_ms ? stalled_ms : kStalledMs;
  // Wakes waiters so that they can look again under the new bounds.
  Notify();
}

std::uint64_t LinkQueueBound() {
  return TheBudget().taking_bound.load();
}

std::uint64_t SpillBound() {
  return TheBudget().spill_bound.load();
}

namespace {
std::atomic<std::uint32_t> silent_host_limit_ms{kSilentHostMs};
}  // namespace

std::uint32_t SilentHostLimitMs() {
  // Relaxed is enough: the limit stands alone and no other data is published through it.
  return silent_host_limit_ms.load(std::memory_order_relaxed);
}

void SetSilentHostLimit(std::uint32_t ms) {
  silent_host_limit_ms = ms ? ms : kSilentHostMs;
}

}  // namespace kavlen
