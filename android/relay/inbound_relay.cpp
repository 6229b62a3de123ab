#include "android/relay/inbound_relay.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_store.h"
#include "android/relay/connection_table.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/host_queue.h"
#include "android/relay/ip_packet.h"
#include "android/relay/packet_synthesis.h"
#include "android/relay/relay_mode.h"
#include "android/relay/relay_protocol.h"
#include "base/event.h"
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

// The PC gives the connection up: two RelayCloses, since a phone takes the first for the host's
// half close and aborts on the second (wire/relay_protocol.h).
void AbortOnPhone(const RelayKey& key) {
  std::uint8_t close[kRelayHeaderSize];
  BuildRelayClose(key, close);
  AdbWrite(close, sizeof close);
  AdbWrite(close, sizeof close);
}

// The host's side of `key` is reset (its lock held): the first byte it lacks, or, while the host
// still waits for its SYN to be answered, a reset that acknowledges the SYN (the host then
// reports the connection refused).
bool ResetTowardHost(Connection& c, const ConnectionRow& row) KAVLEN_REQUIRES(c.lock) {
  if (row.state == ConnOpening) {
    return WriteToHostAcknowledging(c, row.ack_number, row.sequence_number + 1, kTcpRst | kTcpAck,
                                    nullptr, 0, ToInside);
  }
  return WriteToHost(c, c.SeqToHost(), kTcpRst | kTcpAck, nullptr, 0, ToInside);
}

// A message the connection cannot carry in one packet to the host: that connection alone is
// reset on both sides, and the relay goes on.
bool ResetOversized(const PhoneMessage& m, const ConnectionRow& row) {
  TraceF("Relay %s: a message of %u bytes does not fit one packet; the connection is reset\r\n",
         m.key.Describe().c_str(), m.size());
  SetConnectionState(m.key, ConnReset);
  DeleteBufferedMessages(m.key);
  AbortOnPhone(m.key);
  std::shared_ptr<Connection> c = FindConnection(m.key);
  if (!c) return true;
  MutexLock hold(c->lock);
  const bool ok = c->forgotten || ResetTowardHost(*c, row);
  ForgetConnection(*c);
  return ok;
}

// A connection whose host has taken nothing for a while, and whose bytes would take the link
// past its spill: it alone is reset toward the host and closed toward the phone, and its bytes
// are dropped.
void CutStalled(Connection& c) {
  {
    MutexLock hold(c.lock);
    if (c.forgotten) return;
    ConnectionRow row;
    if (GetConnection(c.key, &row) != 1) {
      ForgetConnection(c);
      return;
    }
    TraceF(
        "Relay %s: the host took nothing for %u ms; its %llu queued bytes are dropped and "
        "the connection is reset\r\n",
        c.key.Describe().c_str(), static_cast<unsigned>(MonotonicMs() - c.progress_ms),
        static_cast<unsigned long long>(c.queued_to_host));
    SetConnectionState(c.key, ConnReset);
    ResetTowardHost(c, row);
    ForgetConnection(c);
  }
  AbortOnPhone(c.key);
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
  std::shared_ptr<Connection> c = FindConnection(m.key);
  if (!c) return true;
  MutexLock hold(c->lock);
  if (c->forgotten) return true;

  // The payload's bytes carry s ... s + p - 1 toward the host.
  const std::uint32_t s = row.ack_number;
  SetAckNumber(m.key, s + p);

  if (ThroughputMode()) {
    // Kept in memory until the host acknowledges it; written now as far as its window allows.
    return QueueToHost(*c, s, m.payload, p, ToInside);
  }

  // Once a worker serves the connection, everything for it goes through the worker's queue
  // so that nothing overtakes what it still holds.
  const bool window_rules = row.initial_window != 0 && (row.last_window >= row.initial_window ||
                                                        row.last_window >= kDirectWindowThreshold);
  if (!c->worker && window_rules && c->FitsWindow(s, p)) {
    return WriteToHost(*c, s, kTcpPsh | kTcpAck, m.payload, p, ToInside);
  }
  // Held back for the worker: the window rules say wait, the segment would end past the host's
  // window (the host drops such bytes, and they are never sent again; the worker sends what
  // fits), or the host has not yet acknowledged the SYN+ACK (InitialWindow still 0). A window
  // below the handshake's puts the connection into queued delivery for good.
  if (row.last_window < row.initial_window) SetInitialWindow(m.key, 0);
  if (AddBufferedMessage(m.key, c->PositionOf(s), message, m.size()) == 1) c->CountQueued(p);
  StartDeliveryWorker(*c);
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
  std::shared_ptr<Connection> c = FindConnection(m.key);
  if (!c) return true;
  MutexLock hold(c->lock);
  if (c->forgotten) return true;
  DeleteBufferedMessages(m.key);
  // The SYN+ACK takes our initial sequence number; the data that follows starts one later.
  // AckNumber moves past it here, so that data arriving before the host's ACK is numbered
  // right.
  const std::uint32_t syn_ack_sequence = row.ack_number;
  c->seq_from_host = row.sequence_number + 1;
  SetSequenceNumber(m.key, c->seq_from_host);
  SetAckNumber(m.key, row.ack_number + 1);
  SetConnectionState(m.key, ConnEstablished);
  if (ThroughputMode()) {
    // The host learns the segment size the adapter carries (without it, it sends 536 bytes),
    // and, if its SYN offered to scale its window, that we agree: its window can then grow
    // past 64 KiB, so that more can be in flight between two of its acknowledgements.
    std::uint8_t* packet = PacketBuffer(kTcpSegmentOverhead + kTcpMssOptionSize +
                                        kTcpWindowScaleOptionSize + m.payload_length);
    std::uint32_t length = BuildTcpSegmentWithOptions(
        packet, m.remote_address, m.key.RemotePortHostOrder(), m.key.LocalPortHostOrder(),
        syn_ack_sequence, c->seq_from_host, kTcpSyn | kTcpAck, AdapterMss(),
        c->wnd_scale_from_host >= 0, m.payload, m.payload_length);
    c->NoteWritten(syn_ack_sequence + 1 + m.payload_length);
    return ToInside(packet, length);
  }
  return WriteToHostAcknowledging(*c, syn_ack_sequence, c->seq_from_host, kTcpSyn | kTcpAck,
                                  m.payload, m.payload_length, ToInside);
}

// On the flow-controlled stream: the phone lets us send `grant` more of the host's data. The
// host hears of the larger window at once, so that one waiting on a shut window goes on.
bool HandleGrant(const PhoneMessage& m) {
  std::shared_ptr<Connection> c = FindConnection(m.key);
  if (!c) return true;
  MutexLock hold(c->lock);
  if (c->forgotten || !c->flow) return true;
  c->wnd_to_phone = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{c->wnd_to_phone} + m.grant, 1u << 30));
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1 || row.state != ConnEstablished) return true;
  return WriteToHost(*c, c->SeqToHost(), kTcpAck, nullptr, 0, ToInside);
}

bool HandleClosed(const PhoneMessage& m) {
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1) return true;
  std::shared_ptr<Connection> c = FindConnection(m.key);
  switch (row.state) {
    case ConnClosed:
    case ConnDraining:  // closed twice
      return true;
    case ConnReset:
      // The phone confirms the host's reset: nothing more goes to the host.
      DeleteBufferedMessages(m.key);
      MarkConnectionClosed(m.key);
      if (c) ForgetConnection(m.key);
      return true;
    default:
      break;
  }
  if (!c) {
    MarkConnectionClosed(m.key);
    return true;
  }
  MutexLock hold(c->lock);
  if (c->forgotten) {
    MarkConnectionClosed(m.key);
    return true;
  }
  if (row.state == ConnEstablished) {
    if (ThroughputMode()) {
      // The FIN+ACK follows what the host has not been given yet; the row is closed when it
      // goes out.
      SetConnectionState(m.key, ConnDraining);
      return CloseTowardHost(*c, ToInside);
    }
    // Data still queued goes to the host first; its worker closes after it. Until then the
    // connection takes no host data: the phone has forgotten the key.
    if (HandOverCloseToWorker(*c)) {
      SetConnectionState(m.key, ConnDraining);
      return true;
    }
    // Nothing can be queued without a worker but when one could not start: that is purged,
    // as the phone's close always did.
    DeleteBufferedMessages(m.key);
    c->CountQueued(-static_cast<std::int64_t>(c->queued_to_host));
    c->head_written = 0;
    return CloseTowardHost(*c, ToInside);
  }
  // The host is still waiting for its SYN to be answered: only a reset that acknowledges the
  // SYN is acceptable to it, and it reports the connection refused.
  DeleteBufferedMessages(m.key);
  MarkConnectionClosed(m.key);
  const bool ok = ResetTowardHost(*c, row);
  ForgetConnection(*c);
  return ok;
}

// Holds the relay stream back, before the OKAY of a WRTE, while the connections whose hosts take
// data hold more than the link's bound. A connection whose host has taken nothing for a while
// is not waited for: its bytes wait on their own, and past the spill's bound the stalled
// connection holding the most is cut. Bounded waits, so that a stop or a lost device ends it.
void HoldWhileQueueFull() {
  const std::uint64_t bound = LinkQueueBound();
  if (LinkQueuedBytes() <= bound) return;
  while (KeepRunning && AndroidDeviceOpen && AdbConnected) {
    LinkQueueState state = LookAtLinkQueue();
    if (state.stalled > SpillBound() && state.largest_stalled) {
      CutStalled(*state.largest_stalled);
      continue;
    }
    if (state.taking <= bound) return;
    WaitLinkQueueChange(kQueueWaitSliceMs);
  }
}

void ResetLiveConnections() {
  for (const RelayKey& key : LiveConnections()) {
    std::shared_ptr<Connection> c = FindConnection(key);
    if (!c) {
      DeleteBufferedMessages(key);
      MarkConnectionClosed(key);
      continue;
    }
    // Under the record's lock, as a worker's pass reads the row and the queue: a pass must never
    // see a draining row with its queue gone, which it would close with a FIN as though every
    // byte had reached the host.
    MutexLock hold(c->lock);
    ConnectionRow row;
    if (GetConnection(key, &row) != 1) continue;
    DeleteBufferedMessages(key);
    MarkConnectionClosed(key);
    if (!c->forgotten && row.state != ConnReset) ResetTowardHost(*c, row);
    ForgetConnection(*c);
  }
}

// The program stops: every connection the host still has open through the relay is reset at the
// first byte it lacks. A connection whose SYN was never answered takes no reset that does not
// acknowledge its SYN; it tries its SYN again, which the next run answers afresh.
void ResetConnectionsAtStop() {
  for (const auto& c : AllConnections()) {
    MutexLock hold(c->lock);
    if (c->forgotten) continue;
    WriteToHost(*c, c->SeqToHost(), kTcpRst | kTcpAck, nullptr, 0, ToInside);
    ForgetConnection(*c);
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
    case RelayGrant:
      // Only the flow-controlled stream has grants; on the other one the kind is unknown.
      if (FlowControlledStream()) return HandleGrant(m);
      break;
    default:
      break;
  }
  TraceF("Relay %s: message kind %u ends the relay\r\n", m.key.Describe().c_str(), m.kind);
  return false;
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
  // device is closed once this loop returns, so their closes must go out first. Nothing will
  // answer the host for any connection again: each one it has open is reset, or a reader that
  // waits in silence would wait for ever.
  if (!KeepRunning) {
    JoinDeliveryWorkers();
    ResetConnectionsAtStop();
    return;
  }
  // The relay is lost, and the phone application forgets every connection with its stream:
  // the host hears that each one is reset, rather than waiting on it for ever or having its
  // data open a new connection on the next stream.
  ResetLiveConnections();
}

}  // namespace kavlen
