// Queued delivery (default mode): phone data that the host's receive window could not take at
// once waits in TcpBuffer, and one DeliveryWorker thread per connection hands it to the host,
// oldest first, whenever the host's last pure ACK advertised more than 5000 bytes (or, for a
// host whose window was never larger than that, whenever its window has room). See
// relay_protocol.h for the relay as a whole, and connection_table.h for the record the worker
// shares with the receive loop and the pump.
//
// Lifecycle. A worker serves one connection. It ends when
//   - the connection is closed or reset, or its record left the table;
//   - the program stops (KeepRunning cleared or StopEvent signalled): if the connection was
//     still established it first sends the phone a RelayClose;
//   - an adapter write fails (the message in hand is lost; RelayClose as above);
//   - its queue is empty and the connection can go back to direct delivery (the worker only
//     carried data from before the host's handshake ACK);
//   - it has been idle, with an empty queue, for the idle limit. Idle workers end so that a
//     long run does not keep one thread per connection that once queued data. When more data
//     is queued later, StartDeliveryWorker starts a new one.
// At most one worker serves a connection at a time (the record's `worker`, under its lock), so
// the queue is taken in order, and a worker never ends while data it was told about is queued.
//
// Pace. A worker sends at most one message a millisecond and polls every 10 ms otherwise. A
// message larger than the room the host's window has goes out in pieces, as the window opens.
// Throughput mode has no workers: its queue toward the host is host_queue.h's.
//
// Closing behind queued data. When the phone closes a connection whose worker still has data
// queued, the row goes to ConnDraining and the worker delivers that data first, then hands the
// close to host_queue.h (the FIN+ACK, sent again until acknowledged). While the host's window
// stays shut the worker asks for it every kWorkerStallMs, as TCP's persist timer does, and waits
// as long as the host answers (up to kCloseDrainUpperBoundMs); a host silent for
// kSilentHostMs gets a reset at the first byte it lacks instead of a FIN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "android/relay/connection_table.h"

namespace kavlen {

// The worker sends only while LastWindow is above this (the direct path sends at >= 5000).
inline constexpr std::uint16_t kWorkerWindowThreshold = 5000;
inline constexpr std::uint32_t kWorkerPaceMs = 1;   // after a delivery
inline constexpr std::uint32_t kWorkerPollMs = 10;  // otherwise
inline constexpr std::uint32_t kWorkerIdleLimitMs = 2000;
// A host whose last window is at or below the threshold may never say more on its own: a
// receiver announces a reopened window only once it has grown a good deal, and it acks
// nothing it was not sent. After this long with data queued and nothing delivered, the worker
// sends whatever fits the host's last window, and, while nothing fits, probes the host every
// this long with an acknowledgement one byte behind, which the host answers with its window.
inline constexpr std::uint32_t kWorkerStallMs = 500;

// Data was queued for `c`: makes sure a worker serves it, starting one when none does. Does
// not wait, and never starts a second worker for a connection.
void StartDeliveryWorker(Connection& c) KAVLEN_REQUIRES(c.lock);
// The phone closed `c`. True when its worker took over the close (it sends the FIN+ACK after
// the queued data); false when no worker serves it.
bool HandOverCloseToWorker(Connection& c) KAVLEN_REQUIRES(c.lock);
// Waits until every worker thread, and the relay's timer, has ended. Workers end by themselves
// once the program stops, so call it after clearing KeepRunning or signalling StopEvent (at
// shutdown, before the adapter is released; in tests, before the next test).
void JoinDeliveryWorkers();

// The thread body of one worker.
void DeliveryWorker(std::shared_ptr<Connection> c);

// For tests: how many workers were started in all, how many passes all workers made (a pass
// reads the row and, with the window open, takes one message), and the idle limit (0 = the
// default).
std::uint64_t DeliveryWorkersStarted();
std::uint64_t DeliveryWorkerPasses();
void SetDeliveryWorkerIdleLimit(std::uint32_t idle_ms);
// True while a worker serves `key`.
bool DeliveryWorkerRunning(const RelayKey& key);

}  // namespace kavlen
