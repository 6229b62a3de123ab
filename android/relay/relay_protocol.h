// The Android relay: theory of operation.
//
// On the Android link no IP packet travels to the phone. The program ends every TCP
// connection of the host itself, and the phone application opens the real sockets; the two
// talk about connections and payload bytes only, over the one ADB stream "tcp:4779". The wire
// format itself is wire/relay_protocol.h, shared with the phone program.
//
// What flows where
//   host -> phone   The pump (main thread) hands each packet the host sent through the
//                   adapter to RelayOutboundPacket (outbound_relay.h). It answers TCP at once
//                   with synthesized ACKs (packet_synthesis.h, on PumpOverlapped), records
//                   the connection in the ConnectionStateStore (connection_store.h) and in the
//                   connection table (connection_table.h), and sends only payloads, each behind
//                   a 13-byte RelayHeader, as one ADB WRTE.
//   phone -> host   RelayReceiveLoop (inbound_relay.h, link supervisor thread) acknowledges
//                   every WRTE, cuts the relay messages out of the stream, and builds the
//                   host's packets: SYN+ACK, data, FIN+ACK, UDP (ToInside, WriteOverlapped).
//                   While the host's receive window is small or full, data goes to TcpBuffer
//                   instead and one DeliveryWorker thread per connection (delivery_worker.h,
//                   its own adapter record) hands it to the host, oldest first, paced; in
//                   throughput mode it waits in the connection's record instead (host_queue.h).
//
// Who owns what
//   - Connection rows, the store the relay has always kept: SequenceNumber (next sequence
//     number expected from the host) is written by the outbound relay; AckNumber (next sequence
//     number given to the phone's data toward the host) by the receive loop, which also moves
//     it past the SYN+ACK, so that phone data arriving before the host's ACK is numbered right;
//     LastWindow by the outbound relay. TcpBuffer rows are added by the receive loop and taken
//     by the connection's one worker.
//   - Everything else the PC keeps of a connection is in its record (connection_table.h), under
//     the record's one lock: the numbers toward and from the host, the host's window, the bytes
//     waiting for it and their count in the link's budget, the close toward the host, the
//     timers and the worker's slot. A record lives from the host's SYN until its close toward
//     the host is complete, so a new connection on an old key starts with nothing.
//   - Each thread that writes to the adapter uses its own record: the pump PumpOverlapped,
//     the receive loop WriteOverlapped, every worker and the relay's timer one of their own.
//   - ADB writes from all of them go through AdbWriteLock, one whole message at a time.
//
// Sequence numbers toward the host. AckNumber numbers the phone's data as it arrives, so
// while data is queued it runs ahead of what the host has received. Every segment we send the
// host starts at the first byte it lacks instead (data segments at their own number), and
// acknowledges the host's data as it stands when the segment is written: the writer holds the
// connection's lock from reading that number to the write, and the pump holds it from moving
// the number to acknowledging the host. The host discards a segment that starts past its
// window, or whose acknowledgement lags by more than the window we offered it, and with it the
// data, the acknowledgement or the FIN it carries. A FIN or data the host repeats is
// acknowledged again and not counted again, so a lost acknowledgement costs a retransmission,
// not the connection.
//
// Connection states. ConnOpening (SYN relayed) -> ConnEstablished (phone connected) ->
// ConnClosed (phone closed; FIN+ACK sent). Two states of our own sit between: ConnDraining,
// the phone closed while data was still queued (it goes first, then the FIN+ACK); and
// ConnReset, the host reset the connection (its queue is dropped, a RelayClose went to the
// phone, and the row waits for the phone's RelayClosed). In both the phone has forgotten, or is
// forgetting, the key, so no host data is relayed: it would arrive as a new connection; host
// data then gets a reset, as a closed socket answers it. Only the SYN of a new or reopened
// connection ever becomes a TCP message without payload, for the same reason; a RST without
// ACK is a reset like RST+ACK. The FIN toward the host is sent again until the host
// acknowledges it; the record stays for that after the row is closed.
//
// Order toward the host. Once a worker serves a connection, everything for it goes through
// the worker's queue, the phone's close included, so nothing overtakes queued data: data
// that came before the host acknowledged the SYN+ACK, and data held back for a small window.
// The queue is ordered by the sequence number unwrapped to 64 bits, so it keeps its order
// across 2^31 and 2^32. A message larger than the room the host's window has goes out in
// window-sized pieces, the last with PSH. Closed rows are purged now and then, and a closed key
// that the host uses again starts over. When a relay stream ends while the program runs, the
// phone has forgotten every connection: each is reset toward the host.
//
// Memory. The bytes waiting for the hosts' windows count toward one budget for the link
// (connection_table.h). Past its bound the receive loop holds back the OKAY of the relay
// stream's WRTE; the device sends nothing more on the stream before that OKAY, so the phone's
// own flow control holds the remote ends back. A connection whose host takes nothing (a paused
// reader) stops holding the stream back after a while: its bytes wait in a bounded spill, and
// past the spill that connection alone is cut. No connection can stop another.
//
// Throughput mode (relay_mode.h). The same messages, rows and statements, moved faster: the
// SYN+ACK carries a maximum segment size for the adapter's MTU; data goes to the host whenever
// it fits the host's window (no 5000-byte rule, no switch to queued delivery for good), is
// kept until the host acknowledges it and sent again when the host lost it; the CNXN offers
// larger messages, so the phone sends fewer, larger WRTEs.
//
// What is deliberately not done
//   - No retransmission toward the host in the default mode: packets to the host go through a
//     local adapter and are not lost on the way. The host does drop bytes beyond its receive
//     window, so nothing is sent past the window's right edge that the host last acknowledged;
//     with that, a segment once delivered is never needed again. (The FIN is the exception: a
//     close must not hang on one lost segment.)
//   - No per-message OKAY wait toward the phone: ADB over USB is taken as reliable, and
//     waiting would cost a round trip per packet.
//   - No merging of payloads in the default mode: one phone message becomes one segment when
//     the window takes it whole. A phone message too large for one packet resets its own
//     connection (a datagram is dropped).
//   - No checksum verification of the host's packets: the host's own stack built them.
#pragma once

#include "wire/relay_protocol.h"
