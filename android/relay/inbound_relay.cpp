#include "android/relay/inbound_relay.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/host_queue.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "android/relay/relay_mode.h"
#include "android/relay/relay_protocol.h"
#include "base/trace.h"
#include "process/state.h"

namespace kavlen {
namespace {

// Room to build one packet for the host; grows to the largest message seen.
std::uint8_t* PacketBuffer(std::uint32_t size) {
  thread_local std::vector<std::uint8_t> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

bool TooLongForOnePacket(const PhoneMessage& m, std::uint32_t max_payload) {
  if (m.payload_length <= max_payload) return false;
  TraceF("Relay %s: a message of %u bytes does not fit one packet\r\n", m.key.Describe().c_str(),
         m.size());
  return true;
}

bool HandleUdp(const PhoneMessage& m) {
  // A datagram too large for one packet is dropped, as a network drops one; the relay goes on.
  if (TooLongForOnePacket(m, kMaxUdpPayloadToHost)) return true;
  std::uint8_t* packet = PacketBuffer(kUdpDatagramOverhead + m.payload_length);
  std::uint32_t length = BuildUdpDatagram(packet, m.remote_address, m.key.remote_port,
                                          m.key.local_port, m.payload, m.payload_length);
  return ToInside(packet, length);
}

bool SendSegment(const PhoneMessage& m, std::uint32_t sequence, std::uint32_t acknowledgement,
                 std::uint8_t flags, const std::uint8_t* payload, std::uint32_t payload_length) {
  std::uint8_t* packet = PacketBuffer(kTcpSegmentOverhead + payload_length);
  std::uint32_t length = BuildTcpSegment(packet, m.remote_address, m.key.RemotePortHostOrder(),
                                         m.key.LocalPortHostOrder(), sequence, acknowledgement,
                                         flags, payload, payload_length);
  return ToInside(packet, length);
}

// A message the connection cannot carry in one packet to the host: that connection alone is
// reset on both sides, and the relay goes on.
bool ResetOversized(const PhoneMessage& m, const ConnectionRow& row) {
  TraceF("Relay %s: a message of %u bytes does not fit one packet; the connection is reset\r\n",
         m.key.Describe().c_str(), m.size());
  const std::uint32_t sequence = DeliveredEdge(m.key, row.ack_number);
  SetConnectionState(m.key, ConnReset);
  DeleteBufferedMessages(m.key);
  std::uint8_t close[kRelayHeaderSize];
  BuildRelayClose(m.key, close);
  AdbWrite(close, sizeof close);
  if (row.state == ConnOpening) {
    return SendSegment(m, row.ack_number, row.sequence_number + 1, kTcpRst | kTcpAck, nullptr, 0);
  }
  return SendSegment(m, sequence, row.sequence_number, kTcpRst | kTcpAck, nullptr, 0);
}

bool HandleTcpData(const PhoneMessage& m, const std::uint8_t* message) {
  const std::uint32_t p = m.payload_length;
  if (p == 0) return true;
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1) return true;
  // Only an open connection takes data: once the host reset it or it is closed, the bytes
  // have nowhere to go.
  if (row.state != ConnEstablished) return true;
  if (p > kMaxTcpPayloadToHost) return ResetOversized(m, row);

  // The payload's bytes carry s ... s + p - 1 toward the host.
  const std::uint32_t s = row.ack_number;
  SetAckNumber(m.key, s + p);

  if (ThroughputMode()) {
    // Kept in memory until the host acknowledges it; sent now as far as its window allows.
    return QueueToHost(m.key, s, row.sequence_number, m.payload, p, ToInside);
  }

  // Once a worker serves the connection, everything for it goes through the worker's queue
  // so that nothing overtakes what it still holds.
  const bool worker = DeliveryWorkerRunning(m.key);
  const bool window_rules = row.initial_window != 0 && (row.last_window >= row.initial_window ||
                                                        row.last_window >= kDirectWindowThreshold);
  if (!worker && window_rules && FitsHostWindow(m.key, s, p)) {
    // Noted before the write: an acknowledgement the pump sends meanwhile then starts
    // within the host's window rather than behind what the host has already taken.
    NoteDelivered(m.key, s + p);
    return SendSegment(m, s, row.sequence_number, kTcpPsh | kTcpAck, m.payload, p);
  }
  // Held back for the worker: the window rules say wait, the segment would end past the
  // host's window (the host drops such bytes, and they are never sent again), or the host
  // has not yet acknowledged the SYN+ACK (InitialWindow still 0).
  // A window below the handshake's puts the connection into queued delivery for good.
  if (row.last_window < row.initial_window) SetInitialWindow(m.key, 0);
  AddBufferedMessage(m.key, s, message, m.size());
  StartDeliveryWorker(m.key);
  return true;
}

bool HandleConnected(const PhoneMessage& m) {
  ConnectionRow row;
  // Only a connection waiting for the phone is answered: a late RelayConnected for one the
  // host has reset, or that is closed, brings nothing back to life.
  if (GetConnection(m.key, &row) != 1 || row.state != ConnOpening) return true;
  const std::uint32_t room =
      ThroughputMode() ? kMaxTcpPayloadToHost - kTcpMssOptionSize - kTcpWindowScaleOptionSize
                       : kMaxTcpPayloadToHost;
  if (m.payload_length > room) return ResetOversized(m, row);
  DeleteBufferedMessages(m.key);
  // The SYN+ACK takes our initial sequence number; the data that follows starts one later.
  // AckNumber moves past it here, so that data arriving before the host's ACK is numbered
  // right.
  std::uint32_t syn_ack_sequence = row.ack_number;
  SetSequenceNumber(m.key, row.sequence_number + 1);
  SetAckNumber(m.key, row.ack_number + 1);
  SetConnectionState(m.key, ConnEstablished);
  NoteDelivered(m.key, row.ack_number + 1);
  if (ThroughputMode()) {
    // The host learns the segment size the adapter carries (without it, it sends 536 bytes),
    // and, if its SYN offered to scale its window, that we agree: its window can then grow
    // past 64 KiB, so that more can be in flight between two of its acknowledgements.
    std::uint8_t* packet = PacketBuffer(kTcpSegmentOverhead + kTcpMssOptionSize +
                                        kTcpWindowScaleOptionSize + m.payload_length);
    std::uint32_t length = BuildTcpSegmentWithOptions(
        packet, m.remote_address, m.key.RemotePortHostOrder(), m.key.LocalPortHostOrder(),
        syn_ack_sequence, row.sequence_number + 1, kTcpSyn | kTcpAck, AdapterMss(),
        HostWindowScale(m.key) >= 0, m.payload, m.payload_length);
    return ToInside(packet, length);
  }
  return SendSegment(m, syn_ack_sequence, row.sequence_number + 1, kTcpSyn | kTcpAck, m.payload,
                     m.payload_length);
}

bool HandleClosed(const PhoneMessage& m) {
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1) return true;
  switch (row.state) {
    case ConnClosed:
    case ConnDraining:  // closed twice
      return true;
    case ConnReset:
      // The phone confirms the host's reset: nothing more goes to the host.
      DeleteBufferedMessages(m.key);
      MarkConnectionClosed(m.key);
      return true;
    case ConnEstablished:
      if (ThroughputMode()) {
        // Draining first: the host may acknowledge the FIN, which closes the row, as soon as
        // it goes out.
        SetConnectionState(m.key, ConnDraining);
        if (CloseBehindHostQueue(m.key, row.sequence_number, ToInside)) return true;
        break;  // nothing queued: closed at once
      }
      // Data still queued goes to the host first; its worker sends the FIN+ACK after it.
      // Until then the connection takes no host data: the phone has forgotten the key.
      if (HandOverCloseToWorker(m.key)) {
        SetConnectionState(m.key, ConnDraining);
        return true;
      }
      break;
    default:
      break;
  }
  const std::uint32_t sequence = DeliveredEdge(m.key, row.ack_number);
  DeleteBufferedMessages(m.key);
  MarkConnectionClosed(m.key);
  if (row.state == ConnOpening) {
    // The host is still waiting for its SYN to be answered: only a reset that acknowledges
    // the SYN is acceptable to it, and it reports the connection refused.
    return SendSegment(m, row.ack_number, row.sequence_number + 1, kTcpRst | kTcpAck, nullptr, 0);
  }
  return SendSegment(m, sequence, row.sequence_number, kTcpFin | kTcpAck, nullptr, 0);
}

std::atomic<std::uint64_t> queued_bytes_bound{kQueuedBytesBound};

// Waits, before the OKAY of a WRTE, while more than the bound waits for the hosts' windows.
// Bounded polls, so that a stop or a lost device ends the wait.
void HoldWhileQueueFull() {
  const std::uint64_t bound = queued_bytes_bound.load(std::memory_order_relaxed);
  if (ThroughputMode()) {
    // The bytes wait in memory, sent or not, until the host acknowledges them.
    if (HostQueueBytes() <= bound) return;
    DropHostQueuesOfClosedConnections();
    while (KeepRunning && AndroidDeviceOpen && AdbConnected &&
           !WaitHostQueueBytesAtMost(bound, kQueueWaitSliceMs)) {
    }
    return;
  }
  if (QueuedBytes() <= bound) return;
  // Data queued for connections that have closed meanwhile never drains by itself.
  DeleteClosedConnections();
  while (KeepRunning && AndroidDeviceOpen && AdbConnected &&
         !WaitQueuedBytesAtMost(bound, kQueueWaitSliceMs)) {
  }
}

void ResetLiveConnections() {
  for (const RelayKey& key : LiveConnections()) {
    ConnectionRow row;
    if (GetConnection(key, &row) != 1) continue;
    const std::uint32_t sequence = DeliveredEdge(key, row.ack_number);
    DeleteBufferedMessages(key);
    MarkConnectionClosed(key);
    PhoneMessage m;
    m.key = key;
    m.remote_address = key.AddressHostOrder();
    if (row.state == ConnOpening) {
      SendSegment(m, row.ack_number, row.sequence_number + 1, kTcpRst | kTcpAck, nullptr, 0);
    } else if (row.state != ConnReset) {
      SendSegment(m, sequence, row.sequence_number, kTcpRst | kTcpAck, nullptr, 0);
    }
  }
}

// Below this many payload bytes a WRTE is one connection's few messages, not a bulk transfer.
constexpr std::uint32_t kSmallWrte = 4096;

// The OKAY of the WRTE just read, whatever the read gave: the bytes that came stay held. The
// device sends nothing more on the stream before it, so holding it back while too much waits
// for the hosts' windows is the link's flow control.
void AcknowledgeWrte() {
  HoldWhileQueueFull();
  AdbSendOkay();
}

}  // namespace

void SetQueuedBytesBound(std::uint64_t bytes) {
  queued_bytes_bound = bytes ? bytes : kQueuedBytesBound;
}

bool HandleRelayMessage(const std::uint8_t* message, std::uint32_t length) {
  PhoneMessage m;
  if (ParsePhoneMessage(message, length, kRelayReceiveBufferSize, &m) != PhoneParse::kMessage ||
      m.size() != length) {
    return false;
  }
  switch (m.kind) {
    case RelayUdpDatagram:
      return HandleUdp(m);
    case RelayTcpData:
      return HandleTcpData(m, message);
    case RelayConnected:
      return HandleConnected(m);
    case RelayClosed:
      return HandleClosed(m);
    default:
      TraceF("Relay %s: message kind %u ends the relay\r\n", m.key.Describe().c_str(), m.kind);
      return false;
  }
}

void RelayReceiveLoop() {
  // Held bytes are always less than one whole message (at most kRelayReceiveBufferSize), so
  // one more WRTE of the size we announced always fits behind them.
  std::vector<std::uint8_t> buffer(kRelayReceiveBufferSize + AdbOfferedMaxPayload());
  std::size_t held = 0;
  bool handled = true;  // the last handler's result
  std::uint8_t header[kAdbHeaderSize];

  while (KeepRunning && AndroidDeviceOpen && AdbConnected && handled) {
    std::memset(header, 0, sizeof header);
    std::uint32_t count = 0;
    if (!UsbRead(header, kAdbHeaderSize, &count) || count != kAdbHeaderSize) continue;
    AdbMessage h = DecodeAdbHeader(header);
    if (h.command == kAdbClse) break;
    if (h.command != kAdbWrte) continue;

    std::uint8_t* free_space = buffer.data() + held;
    const std::size_t room = buffer.size() - held;
    if (h.data_length > room) {
      // More than the device may send at once: read it away so the transport stays in step,
      // acknowledge it, and end the relay; its bytes cannot be followed.
      std::uint32_t left = h.data_length;
      while (left > 0 && AndroidDeviceOpen && AdbConnected) {
        std::uint32_t want = static_cast<std::uint32_t>(std::min<std::size_t>(left, room));
        std::uint32_t got = 0;
        if (!UsbRead(free_space, want, &got) || got == 0) break;
        left -= std::min(got, want);
      }
      AdbSendOkay();
      TraceF("Relay: a WRTE of %u bytes does not fit the receive buffer\r\n", h.data_length);
      break;
    }
    std::uint32_t c = 0;
    if (h.data_length > 0 && !UsbRead(free_space, h.data_length, &c)) c = 0;
    c = std::min(c, h.data_length);
    const bool batch = ThroughputMode();
    // In throughput mode a small WRTE (a connection's answer, a SYN's confirmation, a close)
    // is acknowledged once its messages have reached the host: the host, which waits for
    // them, then runs before the device, which only wants the OKAY to send more. A large one
    // is acknowledged first, so the device sends its next while this one is delivered.
    const bool okay_after = batch && c <= kSmallWrte;
    if (!okay_after) AcknowledgeWrte();
    const std::size_t total = held + c;

    std::size_t offset = 0;
    if (batch) BeginHostQueueBatch();
    for (bool first = true;; first = false) {
      if (!first && (!handled || !KeepRunning)) break;
      PhoneMessage m;
      PhoneParse parse =
          ParsePhoneMessage(buffer.data() + offset, total - offset, kRelayReceiveBufferSize, &m);
      if (parse == PhoneParse::kNeedMore) break;
      if (parse == PhoneParse::kInvalid) {
        Trace("Relay: a phone message with an impossible length ends the relay\r\n");
        handled = false;
        break;
      }
      handled = HandleRelayMessage(buffer.data() + offset, m.size());
      offset += m.size();
    }
    if (batch && !EndHostQueueBatch(ToInside)) handled = false;
    if (okay_after) AcknowledgeWrte();
    held = total - offset;
    if (held > 0 && offset > 0) std::memmove(buffer.data(), buffer.data() + offset, held);
  }
  // The program stops: the workers close their connections on the phone now, and the
  // device is closed once this loop returns, so their closes must go out first.
  if (!KeepRunning) {
    JoinDeliveryWorkers();
    return;
  }
  // The relay is lost, and the phone application forgets every connection with its stream:
  // the host hears that each one is reset, rather than waiting on it for ever or having its
  // data open a new connection on the next stream.
  ResetLiveConnections();
}

}  // namespace kavlen
