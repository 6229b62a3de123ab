// Throughput mode's queue toward the host: for each connection, the phone's data that the host
// has not acknowledged yet, kept in memory (TcpBuffer is not used in this mode), one segment per
// phone message, in sequence order.
//
// A segment goes out as soon as the host's window has room for it (the receive loop sends it
// as it queues it; the pump sends what an acknowledgement makes room for), and stays queued
// until the host's acknowledgement covers it. A segment the host lost is sent again:
//   - after three duplicate acknowledgements, the first unacknowledged segment at once, and
//     while the host's acknowledgements then stop short of what had been sent, the next one
//     after each of them;
//   - after a retransmission timeout without progress, everything from the host's
//     acknowledgement on, as the window allows. The timeout starts at kRetransmitInitialMs and
//     doubles up to kRetransmitMaxMs; any progress sets it back.
// A host whose window stays shut is asked for it on the timeout with an acknowledgement one
// byte behind, which it answers with its window as it is now.
//
// One thread (the retransmission timer) keeps the timeouts of every connection. It starts
// with the first queued segment and ends in JoinDeliveryWorkers.
//
// Closing behind queued data: the FIN+ACK follows the last queued byte and is sent again
// like data; the connection is closed when the host acknowledges it. If the host makes no
// progress for kWorkerCloseDrainLimitMs, a reset at the first byte it lacks ends it.
//
// Memory: the bytes of every queue count toward one total; the receive loop holds back the
// phone's WRTE while it is above kQueuedBytesBound, as for TcpBuffer in the default mode.
#pragma once

#include <cstdint>
#include <functional>

#include "android/relay/relay_protocol.h"

namespace kavlen {

inline constexpr std::uint32_t kRetransmitInitialMs = 200;
inline constexpr std::uint32_t kRetransmitMaxMs = 6400;
inline constexpr int kDuplicateAcksToRetransmit = 3;

// Writes one finished packet to the host on the calling thread's own record; false when the
// adapter failed or the program stops.
using HostPacketWriter = std::function<bool(const std::uint8_t*, std::uint32_t)>;

// Queues `length` bytes of the phone's data that carry sequence numbers from `sequence` on, and
// sends what the host's window has room for. `acknowledgement` is the next sequence number
// expected from the host (the row's SequenceNumber), which our segments acknowledge. False when
// a write failed.
bool QueueToHost(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement,
                 const std::uint8_t* payload, std::uint32_t length, const HostPacketWriter& write);

// The relay receive loop takes each WRTE's messages in one batch: while a batch is open on the
// calling thread, QueueToHost only queues, and the batch's end sends what the hosts' windows
// have room for. Consecutive messages of a connection then reach the host as one segment of up
// to kMaxTcpPayloadToHost bytes (the host takes a segment larger than its MSS from the
// adapter), and the host handles and acknowledges far fewer packets. False when a write failed.
void BeginHostQueueBatch();
bool EndHostQueueBatch(const HostPacketWriter& write);

// The phone closed the connection. When the host has not acknowledged everything yet, the
// FIN+ACK goes after the last queued byte (at once if all of it was sent), the connection is
// closed once the host acknowledges the FIN, and the result is true. False when nothing is
// queued: the caller closes at once.
bool CloseBehindHostQueue(const RelayKey& key, std::uint32_t acknowledgement,
                          const HostPacketWriter& write);

// The host acknowledged up to `acknowledgement` (a segment with ACK, without SYN or RST, that
// carried `payload_length` bytes of its own; `window_moved`: its window's right edge moved).
// Drops what it covers, sends again what the host lost, and sends what the window has room for
// now. A FIN acknowledged closes the connection.
void HostAcknowledged(const RelayKey& key, std::uint32_t acknowledgement,
                      std::uint32_t payload_length, bool window_moved,
                      const HostPacketWriter& write);

// True while something is queued for `key` (sent and unacknowledged, or not sent yet).
bool HostQueueHolds(const RelayKey& key);
// Forgets what is queued for `key` (the connection was reset or closed), or for every key.
void DropHostQueue(const RelayKey& key);
void DropAllHostQueues();
// Forgets the queues of connections that are no longer open (neither established nor
// draining), which nothing would ever empty.
void DropHostQueuesOfClosedConnections();

// Bytes queued for every connection together, and a wait for the total to drop to `bound`.
std::uint64_t HostQueueBytes();
bool WaitHostQueueBytesAtMost(std::uint64_t bound, std::uint32_t ms);

// Ends the retransmission timer and waits for it; the next queued segment starts it again.
void StopRetransmissionTimer();

// For tests: segments sent again so far (both ways together).
std::uint64_t HostQueueRetransmissions();

}  // namespace kavlen
