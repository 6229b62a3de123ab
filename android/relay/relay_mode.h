// How the relay trades faithfulness to its original pacing against speed. Chosen once, from the
// command line, before the link comes up; read by the relay's threads.
//
// The default mode paces queued delivery by a clock and advertises nothing beyond what the
// relay always did. Throughput mode (`kavlen --throughput`) keeps the wire format, the store's
// statements and every status text, and changes only how fast bytes move: the SYN+ACK offers a
// maximum segment size for the adapter's MTU; the phone's data for the host waits in memory
// (host_queue.h) rather than in TcpBuffer, goes out as the host's window and acknowledgements
// allow rather than by a clock, and is sent again when the host lost it; and the ADB handshake
// offers larger messages.
#pragma once

namespace kavlen {

void SetThroughputMode(bool on);
bool ThroughputMode();

// Throughput mode opens the phone's flow-controlled stream ("tcp:4780") when the phone offers it
// (wire/relay_protocol.h): each connection then has a window in each direction, so that a reader
// that stops stalls only its own connection. Set for each relay stream as it is opened.
void SetFlowControlledStream(bool on);
bool FlowControlledStream();

}  // namespace kavlen
