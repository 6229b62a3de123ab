// The Android relay: theory of operation.
//
// On the Android link no IP packet travels to the phone. The program ends every TCP
// connection of the host itself, and the phone application opens the real sockets; the two
// talk about connections and payload bytes only, over the one ADB stream "tcp:4779".
//
// What flows where
//   host -> phone   The pump (main thread) hands each packet the host sent through the
//                   adapter to RelayOutboundPacket (outbound_relay.h). It answers TCP at once
//                   with synthesized ACKs (packet_synthesis.h, on PumpOverlapped), records
//                   the connection in the ConnectionStateStore (connection_store.h), and
//                   sends only payloads, each behind a 13-byte RelayHeader, as one ADB WRTE.
//   phone -> host   RelayReceiveLoop (inbound_relay.h, link supervisor thread) acknowledges
//                   every WRTE, cuts the relay messages out of the stream, and builds the
//                   host's packets: SYN+ACK, data, FIN+ACK, UDP (ToInside, WriteOverlapped).
//                   While the host's receive window is small or full, data goes to TcpBuffer
//                   instead and one DeliveryWorker thread per connection (delivery_worker.h,
//                   its own adapter record) hands it to the host, oldest first, paced.
//
// Who owns what
//   - Connection rows: SequenceNumber (next sequence number expected from the host) is
//     written by the outbound relay; AckNumber (next sequence number we give phone data
//     toward the host) by the receive side (the inbound relay, and a worker that delivers the
//     phone's close), which also moves it past the SYN+ACK, so that phone data arriving before
//     the host's ACK is numbered right; LastWindow by the outbound relay. TcpBuffer rows are
//     added by the inbound relay and taken by the connection's one worker. The store has no
//     transactions: each column has one main writer instead.
//   - Beside the rows, in memory (connection_store.h), the host's side of each live
//     connection: the delivered edge (the first byte not yet given to the host), moved by
//     whoever delivers; the right edge of the host's window, moved by the outbound relay; and
//     the link's count of queued bytes. A connection has them from its SYN to its close, so a
//     new connection on an old key starts with nothing.
//   - Each thread that writes to the adapter uses its own record: the pump PumpOverlapped,
//     the receive loop WriteOverlapped, every worker one of its own.
//   - ADB writes from all three go through AdbWriteLock, one whole message at a time.
//
// Sequence numbers toward the host. AckNumber numbers the phone's data as it arrives, so
// while data is queued it runs ahead of what the host has received. Every segment we send the
// host starts at the delivered edge instead (data segments at their own number, which is the
// delivered edge when they go out): the host discards a segment that starts past its window,
// and with it the acknowledgement or the FIN it carries. A FIN or data the host repeats is
// acknowledged again and not counted again, so a lost acknowledgement costs a retransmission,
// not the connection.
//
// Connection states. ConnOpening (SYN relayed) -> ConnEstablished (phone connected) ->
// ConnClosed (phone closed; FIN+ACK sent). Two states of our own sit between: ConnDraining,
// the phone closed while data was still queued (the worker delivers it, then the FIN+ACK);
// and ConnReset, the host reset the connection (its queue is dropped, a RelayClose went to
// the phone, and the row waits for the phone's RelayClosed). In both the phone has forgotten,
// or is forgetting, the key, so no host data is relayed: it would arrive as a new connection.
// Only the SYN of a new or reopened connection ever becomes a TCP message without payload,
// for the same reason; a RST without ACK is a reset like RST+ACK.
//
// Order toward the host. Once a worker serves a connection, everything for it goes through
// the worker's queue, the phone's close included, so nothing overtakes queued data: data
// that came before the host acknowledged the SYN+ACK, and data held back for a small window.
// The queue is ordered by the sequence number unwrapped to 64 bits, so it keeps its order
// across 2^31 and 2^32. Closed rows, and any data queued for them, are purged now and then,
// and a closed key that the host uses again starts over. When a relay stream ends while the
// program runs, the phone has forgotten every connection: each is reset toward the host.
//
// Memory. Queued data is bounded for the whole link (kQueuedBytesBound, inbound_relay.h). Past
// the bound the receive loop holds back the OKAY of the relay stream's WRTE until the queue has
// drained below it; the device sends nothing more on the stream before that OKAY, so the
// phone's own flow control holds the remote ends back, and nothing is dropped.
//
// Throughput mode (relay_mode.h). The same messages, rows and statements, moved faster: the
// SYN+ACK carries a maximum segment size for the adapter's MTU; data goes to the host whenever
// it fits the host's window (no 5000-byte rule, no switch to queued delivery for good), and a
// connection's worker, while the window is full, sleeps until the host's acknowledgement moves
// the window's edge, then hands the connection back to direct delivery once its queue is
// empty; the CNXN offers larger messages, so the phone sends fewer, larger WRTEs.
//
// What is deliberately not done
//   - No retransmission toward the host: packets to the host go through a local adapter
//     and are not lost on the way. The host does drop bytes beyond its receive window, so
//     nothing is sent past the window's right edge that the host last acknowledged; with
//     that, a segment once delivered is never needed again.
//   - No per-message OKAY wait toward the phone: ADB over USB is taken as reliable, and
//     waiting would cost a round trip per packet.
//   - No splitting or merging of payloads: one phone message becomes one segment. A phone
//     message too large for one packet resets its own connection (a datagram is dropped).
//   - No checksum verification of the host's packets: the host's own stack built them.
//
//
// The wire format itself is wire/relay_protocol.h, shared with the phone program.
#pragma once

#include "wire/relay_protocol.h"
