// Toward the host, the bytes of throughput mode and the close of both modes.
//
// Throughput mode keeps the phone's data for the host in the connection's record
// (connection_table.h) until the host acknowledges it (TcpBuffer is not used in this mode), one
// segment per phone message, in sequence order. A segment goes out as soon as the host's
// window has room for it (the receive loop writes it as it queues it; the pump writes what an
// acknowledgement makes room for), split where the window ends, and stays queued until the
// host's acknowledgement covers it. A segment the host lost is sent again:
//   - after three duplicate acknowledgements, the first unacknowledged segment at once, and
//     while the host's acknowledgements then stop short of what had been sent, the next one
//     after each of them;
//   - after a retransmission timeout without progress, everything from the host's
//     acknowledgement on, as the window allows. The timeout starts at kRetransmitInitialMs and
//     doubles up to kRetransmitMaxMs; any progress sets it back.
// A host whose window stays shut is asked for it on the timeout with an acknowledgement one
// byte behind, which it answers with its window as it is now.
//
// The close, in both modes: once the phone has closed, the FIN+ACK follows the last byte queued
// for the host and is sent again on the same timeout until the host acknowledges it; the row is
// closed when the FIN first goes out, and the record stays until the host has everything (or
// gives no sign of life for kSilentHostMs, or the drain outlasts kCloseDrainUpperBoundMs: then a
// reset at the first byte it lacks ends it, unless that is only the FIN).
//
// One thread, the relay's timer, keeps these timeouts for every connection. It starts with the
// first timeout armed and ends in JoinDeliveryWorkers (delivery_worker.h).
#pragma once

#include <cstdint>

#include "android/relay/connection_table.h"

namespace kavlen {

// Queues `length` bytes of the phone's data that carry sequence numbers from `sequence` on, and
// writes what the host's window has room for. False when a write failed.
bool QueueToHost(Connection& c, std::uint32_t sequence, const std::uint8_t* payload,
                 std::uint32_t length, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock);

// The relay receive loop takes each WRTE's messages in one batch: while a batch is open on the
// calling thread, QueueToHost only queues, and the batch's end writes what the hosts' windows
// have room for. Consecutive messages of a connection then reach the host as one segment of up
// to kMaxTcpPayloadToHost bytes (the host takes a segment larger than its MSS from the
// adapter), and the host handles and acknowledges far fewer packets. False when a write failed.
void BeginHostQueueBatch();
bool EndHostQueueBatch(const HostPacketWriter& write);

// The phone closed the connection: the FIN+ACK goes after the last byte queued for the host, at
// once when everything is written (throughput mode; default mode calls it once its TcpBuffer
// queue is empty). The row is closed when the FIN goes out. False when a write failed.
bool CloseTowardHost(Connection& c, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock);

// The host acknowledged up to `acknowledgement` (a segment with ACK, without SYN or RST, that
// carried `payload_length` bytes of its own; `window_moved`: its window's right edge moved).
// Drops what it covers, sends again what the host lost, and writes what the window has room
// for now. True when this completed the close (the FIN acknowledged): the record is then
// forgotten.
bool HostAcknowledged(Connection& c, std::uint32_t acknowledgement, std::uint32_t payload_length,
                      bool window_moved, const HostPacketWriter& write) KAVLEN_REQUIRES(c.lock);

// Arms the relay's timer for `c` `ms` from now, starting the timer's thread when none runs.
void ArmRelayTimer(Connection& c, std::uint32_t ms) KAVLEN_REQUIRES(c.lock);
// Ends the relay's timer and waits for it; the next armed timeout starts it again.
void StopRelayTimer();

// For tests: segments sent again so far (both ways together).
std::uint64_t HostQueueRetransmissions();

}  // namespace kavlen
