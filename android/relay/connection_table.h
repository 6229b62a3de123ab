// The relay's connections: one record per relayed TCP connection, holding everything the PC
// keeps of it in memory beside its row in the connection store (connection_store.h): the
// numbers toward and from the host, the host's window, the phone's bytes waiting for that
// window, the close toward the host, the timers, and the delivery worker's slot. The row stays
// the store of the connection's SequenceNumber, AckNumber, State and windows.
//
// Locks. A record has one lock, and everything in it is guarded by that lock. Whoever writes a
// segment to the host holds the connection's lock from reading the acknowledgement number to
// the write, and the pump holds it from moving that number to acknowledging the host: so no
// segment ever reaches the host with an acknowledgement older than one the host already has
// (the host drops, data included, a segment whose acknowledgement lags by more than the
// window we offered it). Lock order: a connection's lock, then the store's statement locks,
// then the link budget's and the table's own locks, which are held for a few instructions and
// never while anything else is taken. No code holds two connections' locks at once.
//
// Life. A record starts with the host's SYN (or with a closed key used again) and leaves the
// table when the connection is reset, or when its close toward the host is complete: the FIN
// acknowledged, or given up. Until then a closed row can keep its record, so that the FIN is
// sent again until the host acknowledges it. A record that left the table is `forgotten`:
// whoever still holds it sends nothing more for it.
//
// The link's budget. The bytes waiting for the hosts' windows count toward one total for the
// link. While the connections that the host is taking data from hold more than
// kLinkQueueBound, the receive loop holds back the relay stream (inbound_relay.h): that is the
// link's flow control, and it slows the phone to what the hosts take. A connection whose host
// has taken nothing for kStalledMs (a reader that paused) no longer holds the stream back: its
// bytes wait on their own, in the link's spill, so that one reader that stopped cannot stop the
// others. The spill is bounded too (kSpillBound): past it the stalled connection holding the
// most is cut (reset toward the host, closed toward the phone). The relay format has no flow
// control of its own per connection; the phone program's flow-controlled stream gives that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "android/relay/relay_protocol.h"
#include "base/mutex.h"

namespace kavlen {

// Writes one finished packet to the host on the calling thread's own adapter record; false
// when the adapter failed or the program stops.
using HostPacketWriter = std::function<bool(const std::uint8_t*, std::uint32_t)>;

// While the connections whose hosts take data hold more than this, the relay stream is held
// back. 4 MiB holds what a fast phone link brings in well over a second, for many connections
// at once, while memory stays flat.
inline constexpr std::uint64_t kLinkQueueBound = 4u << 20;
// A connection with bytes queued whose host has taken nothing for this long is stalled.
inline constexpr std::uint32_t kStalledMs = 1000;
// Bytes stalled connections may hold in all; past it the one holding the most is cut.
inline constexpr std::uint64_t kSpillBound = 32u << 20;

// Throughput mode's retransmission timeout toward the host: from kRetransmitInitialMs, doubled
// on each expiry up to kRetransmitMaxMs; any progress sets it back. The FIN of a close is sent
// again on the same clock in both modes.
inline constexpr std::uint32_t kRetransmitInitialMs = 200;
inline constexpr std::uint32_t kRetransmitMaxMs = 6400;
inline constexpr int kDuplicateAcksToRetransmit = 3;

// Closing behind queued data: while the host's window is shut it is asked for it, as TCP's
// persist timer asks; a host that answers is waited for, up to kCloseDrainUpperBoundMs. A host
// that leaves our question unanswered and says nothing for kSilentHostMs is reset at the first
// byte it lacks (a FIN there would pass the missing tail off as a clean end). A FIN the host
// never acknowledges is sent again until the host has been silent as long.
inline constexpr std::uint32_t kSilentHostMs = 5000;
inline constexpr std::uint32_t kCloseDrainUpperBoundMs = 300000;
// The silent-host limit in force; tests shorten it (0 = kSilentHostMs).
std::uint32_t SilentHostLimitMs();
void SetSilentHostLimit(std::uint32_t ms);

// One run of the phone's bytes toward the host.
struct Segment {
  std::uint32_t sequence = 0;
  std::vector<std::uint8_t> payload;
  bool starts_packet = false;  // it began the packet it was last sent in
  std::uint32_t end() const { return sequence + static_cast<std::uint32_t>(payload.size()); }
};

// `a` comes after `b` in sequence-number order.
inline bool SequenceAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(const RelayKey& k) : key(k) {}
  const RelayKey key;
  Mutex lock;

  // Out of the table: nothing more is sent or queued for it.
  bool forgotten KAVLEN_GUARDED_BY(lock) = false;

  // --- From the host.
  // The next sequence number expected from the host, which every segment we send acknowledges
  // (the row's SequenceNumber, kept here so that a segment carries it as it is when written).
  std::uint32_t seq_from_host KAVLEN_GUARDED_BY(lock) = 0;
  // The host acknowledged our SYN+ACK: InitialWindow was set, once.
  bool handshake_acked KAVLEN_GUARDED_BY(lock) = false;
  // When the host's latest segment for the connection came, and when we first asked it something
  // it must answer (a window probe, a segment sent again, a FIN) since then.
  std::uint64_t heard_from_host_ms KAVLEN_GUARDED_BY(lock) = 0;
  // The relay stream the connection was opened on (RelayStreamsOpened() when it started).
  std::uint64_t stream KAVLEN_GUARDED_BY(lock) = 0;
  std::uint64_t asked_host_ms KAVLEN_GUARDED_BY(lock) = 0;

  // --- Toward the host.
  // The next sequence number the host expects from us: every byte before it was written to the
  // host (our initial sequence number until the SYN+ACK goes out). Unlike the row's AckNumber,
  // which numbers the phone's data as it arrives and so runs ahead over queued bytes, it is a
  // number the host accepts.
  std::uint32_t seq_to_host KAVLEN_GUARDED_BY(lock) = 0;
  // The host's latest acknowledgement, and the right edge of its window (that plus the window).
  std::uint32_t seq_ack_from_host KAVLEN_GUARDED_BY(lock) = 0;
  std::uint32_t wnd_edge_from_host KAVLEN_GUARDED_BY(lock) = 0;
  bool has_wnd_from_host KAVLEN_GUARDED_BY(lock) = false;
  std::uint16_t largest_wnd_from_host KAVLEN_GUARDED_BY(lock) = 0;
  // The shift the host's windows count in, once our SYN+ACK agreed to scale (throughput mode);
  // -1 while they are not scaled.
  int wnd_scale_from_host KAVLEN_GUARDED_BY(lock) = -1;

  // --- The phone's bytes waiting for the host (counted in the link's budget).
  std::uint64_t queued_to_host KAVLEN_GUARDED_BY(lock) = 0;
  // When the host last took bytes, or the queue started: a stall is measured from here.
  std::uint64_t progress_ms KAVLEN_GUARDED_BY(lock) = 0;
  // Default mode (TcpBuffer): where the key's queue stands in 64-bit positions, so that the
  // queue keeps its order across 2^31 and 2^32; and how much of the oldest message has been
  // written already (a message larger than the host's window goes out in pieces).
  std::uint64_t last_position KAVLEN_GUARDED_BY(lock) = 0;
  bool has_position KAVLEN_GUARDED_BY(lock) = false;
  std::uint32_t head_written KAVLEN_GUARDED_BY(lock) = 0;
  // Throughput mode: the bytes the host has not acknowledged, in order; [0, next) written, the
  // rest not yet. `end_to_host` follows the last queued byte.
  std::deque<Segment> segments KAVLEN_GUARDED_BY(lock);
  std::size_t next KAVLEN_GUARDED_BY(lock) = 0;
  std::uint32_t end_to_host KAVLEN_GUARDED_BY(lock) = 0;
  int duplicates KAVLEN_GUARDED_BY(lock) = 0;
  bool recovering KAVLEN_GUARDED_BY(lock) = false;         // sending again after duplicates ...
  std::uint32_t recovery_end KAVLEN_GUARDED_BY(lock) = 0;  // ... until acknowledged this far

  // --- The close toward the host: a FIN after the last queued byte.
  bool fin_requested KAVLEN_GUARDED_BY(lock) = false;
  bool fin_sent KAVLEN_GUARDED_BY(lock) = false;    // since the last rewind
  bool row_closed KAVLEN_GUARDED_BY(lock) = false;  // the FIN went out once: the row is closed
  std::uint64_t close_started_ms KAVLEN_GUARDED_BY(lock) = 0;

  // --- The relay's timer: the next time it looks at this connection (0: none), and the
  // current retransmission timeout.
  std::uint64_t deadline_ms KAVLEN_GUARDED_BY(lock) = 0;
  std::uint32_t timeout_ms KAVLEN_GUARDED_BY(lock) = kRetransmitInitialMs;

  // --- The phone's flow-controlled stream (throughput mode, "tcp:4780"): how many more bytes of
  // the host's data the phone lets us send it (the window we offer the host follows it), and
  // how much of the phone's data the host has taken since our last grant to the phone.
  bool flow KAVLEN_GUARDED_BY(lock) = false;
  std::uint32_t wnd_to_phone KAVLEN_GUARDED_BY(lock) = 0;
  std::uint32_t taken_since_grant KAVLEN_GUARDED_BY(lock) = 0;
  // The host's close went to the phone: a reset after it needs one RelayClose more to abort.
  bool close_sent_to_phone KAVLEN_GUARDED_BY(lock) = false;

  // --- Default mode's delivery worker: `worker` is set exactly while one serves the
  // connection (the receive loop, which queues under the same lock, then leaves everything to
  // it); `close_requested`: the phone closed, and the worker closes toward the host after the
  // queued data.
  bool worker KAVLEN_GUARDED_BY(lock) = false;
  bool close_requested KAVLEN_GUARDED_BY(lock) = false;

  // The sequence number of the first byte the host lacks: what a segment without data starts
  // at, and where a reset goes.
  std::uint32_t SeqToHost() const KAVLEN_REQUIRES(lock) { return seq_to_host; }
  // Notes that the host has everything before `next`; the edge only moves forward.
  void NoteWritten(std::uint32_t next) KAVLEN_REQUIRES(lock);
  // The host acknowledged `acknowledgement` with `window` (in its units). True when the right
  // edge of its window moved forward; an older segment's window, or a host that shrinks its
  // window, does not take back room already offered.
  bool NoteHostWindow(std::uint32_t acknowledgement, std::uint16_t window) KAVLEN_REQUIRES(lock);
  // Room the host's window has from `sequence` on (0 when shut, or before the host said).
  std::uint32_t WindowRoom(std::uint32_t sequence) const KAVLEN_REQUIRES(lock);
  bool FitsWindow(std::uint32_t sequence, std::uint32_t length) const KAVLEN_REQUIRES(lock) {
    return has_wnd_from_host && length <= WindowRoom(sequence);
  }
  // Counts `bytes` more (or fewer) toward the link's budget.
  void CountQueued(std::int64_t bytes) KAVLEN_REQUIRES(lock);
  // The 64-bit TcpBuffer position of sequence number `sequence`: the queue of one key spans far
  // less than 2^31 bytes, so the nearest value whose low 32 bits are `sequence` is the right one.
  std::uint64_t PositionOf(std::uint32_t sequence) KAVLEN_REQUIRES(lock);
  bool Stalled(std::uint64_t now) const KAVLEN_REQUIRES(lock);
  // The window we offer the host: 65535, or on the flow-controlled stream what the phone lets
  // us send it, in the units our SYN+ACK agreed to.
  std::uint16_t WindowToHost() const KAVLEN_REQUIRES(lock);
  // Takes `length` bytes of the host's data toward the phone out of the phone's window; false
  // when they do not fit it (the host sent past the window we offered, or before it grew).
  bool TakeFromHost(std::uint32_t length) KAVLEN_REQUIRES(lock);
  // The host took `bytes` more of the phone's data.
  void HostTook(std::uint64_t bytes) KAVLEN_REQUIRES(lock);
  // The grant to send the phone now (0: none yet): once half the phone's window has reached the
  // host, all of it.
  std::uint32_t TakeGrantDue() KAVLEN_REQUIRES(lock);
  // We asked the host something it must answer (a window probe, a segment sent again).
  void AskedHost(std::uint64_t now) KAVLEN_REQUIRES(lock) {
    if (asked_host_ms <= heard_from_host_ms) asked_host_ms = now;
  }
  // The host has left a question unanswered for the silent limit: however long the gaps between
  // our questions grow, a host that answers each one is never taken for gone.
  bool HostSilent(std::uint64_t now) const KAVLEN_REQUIRES(lock);
};

// However large a scaled window the host shows, no more than this is ever in flight toward
// it: a burst of a few megabytes can overrun the host's input queue, and each segment dropped
// there costs a retransmission. 256 KiB is about 180 full segments, far below that queue.
inline constexpr std::uint32_t kMaxBytesInFlightToHost = 256 * 1024;

// --- The table ---------------------------------------------------------------------------

// A new connection on `key` (the host's SYN, or a closed key used again): any record the key had
// is forgotten first. `seq_from_host` is the SYN's sequence number, `seq_to_host` our initial
// sequence number (the SYN's acknowledgement field, as the row's AckNumber starts).
std::shared_ptr<Connection> StartConnection(const RelayKey& key, std::uint32_t seq_from_host,
                                            std::uint32_t seq_to_host);
// The key's record, or null.
std::shared_ptr<Connection> FindConnection(const RelayKey& key);
// Counts relay streams as they open. A connection opened on an earlier stream than the one now
// open was never heard of by the phone behind this one: its open went out on a stream that had
// already ended, after that stream's connections were reset.
void NoteRelayStreamOpened();
std::uint64_t RelayStreamsOpened();
// Every record in the table.
std::vector<std::shared_ptr<Connection>> AllConnections();
// Takes the record out of the table (its lock held): its queued bytes leave the budget and are
// dropped (TcpBuffer rows included), its worker ends at its next look, nothing more is sent.
void ForgetConnection(Connection& c) KAVLEN_REQUIRES(c.lock);
void ForgetConnection(const RelayKey& key);
// Empties the table (the store opens or closes).
void ForgetAllConnections();
// The relay's state for a run of the link: the connection store opened (or closed) with an
// empty table.
bool OpenRelayState();
void CloseRelayState();

// --- Writing to the host -----------------------------------------------------------------

// Writes one TCP segment of `c` to the host (its lock held): from `sequence`, with `flags` and
// the payload, acknowledging the host's data as it stands now (seq_from_host). Notes what the
// host has. False when the write failed.
bool WriteToHost(Connection& c, std::uint32_t sequence, std::uint8_t flags,
                 const std::uint8_t* payload, std::uint32_t length, const HostPacketWriter& write)
    KAVLEN_REQUIRES(c.lock);
// The same with an acknowledgement of the caller's (a SYN+ACK, or a reset of a connection whose
// SYN was never answered).
bool WriteToHostAcknowledging(Connection& c, std::uint32_t sequence, std::uint32_t acknowledgement,
                              std::uint8_t flags, const std::uint8_t* payload, std::uint32_t length,
                              const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock);

// --- The link's budget -------------------------------------------------------------------

// Bytes queued toward the hosts, every connection together.
std::uint64_t LinkQueuedBytes();
// How the link's queued bytes stand now.
struct LinkQueueState {
  std::uint64_t taking = 0;   // of connections whose hosts take data
  std::uint64_t stalled = 0;  // of stalled connections (the spill)
  std::shared_ptr<Connection> largest_stalled;
};
LinkQueueState LookAtLinkQueue();
// Waits at most `ms` for the link's queued bytes to go down (or anything else to change).
void WaitLinkQueueChange(std::uint32_t ms);
// For tests: the bounds in force (0 = the defaults).
void SetLinkQueueBounds(std::uint64_t taking, std::uint64_t spill, std::uint32_t stalled_ms = 0);
std::uint64_t LinkQueueBound();
std::uint64_t SpillBound();

}  // namespace kavlen
