#include "android/relay/outbound_relay.h"

#include <algorithm>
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

namespace kavlen {
namespace {

using Count = std::optional<std::uint32_t>;

// What throughput mode holds back during a burst of the host's packets (see RelayOutboundIdle).
// The pump's thread alone uses it.
struct Burst {
  std::vector<std::uint8_t> messages;  // whole relay messages, in order, for one WRTE
  struct HeldAck {
    std::shared_ptr<Connection> connection;
    std::uint32_t segments = 0;
  };
  std::vector<HeldAck> acks;  // at most one a connection
};

Burst& TheBurst() {
  thread_local Burst burst;
  return burst;
}

void FlushMessages(Burst& b) {
  if (b.messages.empty()) return;
  AdbWrite(b.messages.data(), static_cast<std::uint32_t>(b.messages.size()));
  b.messages.clear();
}

// One whole message to the phone. Throughput mode gathers a burst's messages into one WRTE, as
// large as the device takes.
void WriteToPhone(const std::uint8_t* message, std::uint32_t size) {
  if (!ThroughputMode()) {
    AdbWrite(message, size);
    return;
  }
  Burst& b = TheBurst();
  const std::uint32_t limit = std::min(AndroidDevice.MaxPayload.load(), kBurstWrteBytes);
  if (b.messages.size() + size > limit) FlushMessages(b);
  if (size > limit) {
    AdbWrite(message, size);
    return;
  }
  b.messages.insert(b.messages.end(), message, message + size);
}

// Sends one program-to-phone message, header and payload in one WRTE. The adapter gives at
// most kAdapterReadSize bytes a packet, so the message normally fits the stack buffer.
void SendRelayMessage(const RelayKey& key, std::uint8_t protocol, const std::uint8_t* payload,
                      std::uint32_t length) {
  std::uint8_t small[kRelayHeaderSize + kAdapterReadSize];
  std::vector<std::uint8_t> large;
  std::uint8_t* message = small;
  if (length > kAdapterReadSize) {
    large.resize(kRelayHeaderSize + length);
    message = large.data();
  }
  std::uint8_t* body = PutRelayHeader(message, length, key, protocol);
  if (length) std::memcpy(body, payload, length);
  WriteToPhone(message, kRelayHeaderSize + length);
}

void SendRelayClose(const RelayKey& key) {
  std::uint8_t message[kRelayHeaderSize];
  BuildRelayClose(key, message);
  WriteToPhone(message, sizeof message);
}

// The host reset the connection: a phone that took the first RelayClose for the host's half
// close (wire/relay_protocol.h) aborts on the second.
void SendRelayAbort(const RelayKey& key, bool half_closed_before) {
  SendRelayClose(key);
  if (!half_closed_before) SendRelayClose(key);
}

// On the flow-controlled stream: the phone may send `bytes` more of the connection's data.
void SendGrantToPhone(const RelayKey& key, std::uint32_t bytes) {
  if (bytes == 0) return;
  std::uint8_t message[kProgramGrantSize];
  BuildProgramGrant(key, bytes, message);
  WriteToPhone(message, sizeof message);
}

// Step R: the segment's payload, possibly none, goes to the phone; counted with its length.
Count Relay(const RelayKey& key, const HostPacket& packet) {
  SendRelayMessage(key, kProtocolTcp, packet.payload(), packet.payload_length());
  return packet.payload_length();
}

// Acknowledges everything up to seq_from_host at once, from the remote end's side (c.lock held).
// The segment starts at the first byte the host has not been given yet: AckNumber runs ahead of
// it while data is queued, and the host drops a segment that starts past its window.
void AcknowledgeHost(Connection& c) KAVLEN_REQUIRES(c.lock) {
  // Whatever was held back for the connection is covered by this one.
  std::vector<Burst::HeldAck>& held = TheBurst().acks;
  if (!held.empty()) {
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const Burst::HeldAck& a) { return a.connection.get() == &c; }),
               held.end());
  }
  WriteToHost(c, c.SeqToHost(), kTcpAck, nullptr, 0, PumpControlToInside);
}

// Step A: the in-sequence payload is taken; the host hears of it before the phone does (c.lock
// held).
void Accept(Connection& c, std::uint32_t payload_length) KAVLEN_REQUIRES(c.lock) {
  c.seq_from_host += payload_length;
  SetSequenceNumber(c.key, c.seq_from_host);
  if (!ThroughputMode()) {
    AcknowledgeHost(c);
    return;
  }
  // Throughput mode acknowledges a burst at its end, or every kAcksHeldBack segments.
  std::vector<Burst::HeldAck>& held = TheBurst().acks;
  auto it = std::find_if(held.begin(), held.end(),
                         [&](const Burst::HeldAck& a) { return a.connection.get() == &c; });
  if (it == held.end()) it = held.insert(held.end(), Burst::HeldAck{c.shared_from_this(), 0});
  if (++it->segments >= kAcksHeldBack) AcknowledgeHost(c);
}

// The host sent data where the phone has forgotten the connection (it closed): like a closed
// socket, the connection answers with a reset, and is forgotten (c.lock held).
void RefuseHostData(Connection& c) KAVLEN_REQUIRES(c.lock) {
  WriteToHost(c, c.SeqToHost(), kTcpRst | kTcpAck, nullptr, 0, PumpControlToInside);
  if (!c.row_closed) MarkConnectionClosed(c.key);
  ForgetConnection(c);
}

// Throughput mode answers a window scale the host's SYN offers (see HandleConnected), so from
// then on the host's windows count in its units.
void NoteWindowScaleOffered(Connection& c, const HostPacket& syn) {
  if (!ThroughputMode()) return;
  MutexLock hold(c.lock);
  c.wnd_scale_from_host = TcpWindowScaleOffered(syn);
}

// A new connection's record; its SYN's payload (normally none) counts against the phone's window.
void StartRecord(const RelayKey& key, const HostPacket& syn) {
  std::shared_ptr<Connection> c = StartConnection(key, syn.sequence(), syn.acknowledgement());
  NoteWindowScaleOffered(*c, syn);
  MutexLock hold(c->lock);
  c->TakeFromHost(syn.payload_length());
}

Count NewConnection(const RelayKey& key, const HostPacket& packet) {
  if (InsertConnection(key, packet.sequence(), packet.acknowledgement()) != 1) return {};
  StartRecord(key, packet);
  // Closed rows are dropped now and then, so the table keeps only what is live.
  static std::uint32_t inserted = 0;
  if (++inserted % kClosedRowPurgeInterval == 0) DeleteClosedConnections();
  return Relay(key, packet);
}

// Data from the host (ACK or PSH+ACK with a payload): taken only in sequence. Anything else is
// answered with an acknowledgement of what was taken, so that a host whose earlier ACK went
// astray stops retransmitting, and nothing is relayed twice.
Count HostData(Connection& c, const HostPacket& packet) {
  {
    MutexLock hold(c.lock);
    if (c.forgotten) return {};
    // Out of order, or past the window the phone lets us fill: acknowledged as far as taken,
    // with the window as it is.
    if (packet.sequence() != c.seq_from_host || !c.TakeFromHost(packet.payload_length())) {
      AcknowledgeHost(c);
      return {};
    }
    Accept(c, packet.payload_length());
  }
  return Relay(c.key, packet);
}

// FIN+ACK, with or without PSH. A payload in the same segment is data like any other: it is
// taken only in sequence, acknowledged with the FIN, relayed before the close, and counted. A
// FIN the host repeats (its sequence number is behind, since the FIN was counted) is
// acknowledged again and counted once.
Count HostCloses(Connection& c, const HostPacket& packet, int state) {
  const std::uint32_t p = packet.payload_length();
  // While the queue drains after the phone's close, the phone has forgotten the key: the FIN is
  // taken, and no close goes to the phone; data with it cannot go anywhere.
  const bool phone_closed = state == ConnDraining;
  {
    MutexLock hold(c.lock);
    if (c.forgotten) return {};
    if (packet.sequence() != c.seq_from_host) {
      AcknowledgeHost(c);
      return {};
    }
    if (phone_closed && p > 0) {
      RefuseHostData(c);
      return {};
    }
    if (!c.TakeFromHost(p)) {
      AcknowledgeHost(c);
      return {};
    }
    c.seq_from_host += p + 1;  // the payload, then the FIN
    AcknowledgeHost(c);
    SetSequenceNumber(c.key, c.seq_from_host);
    if (!phone_closed) c.close_sent_to_phone = true;
  }
  Count count;
  if (p > 0) count = Relay(c.key, packet);
  // The row keeps its state: the connection is closed when the phone answers RelayClosed.
  if (!phone_closed) SendRelayClose(c.key);
  return count;
}

// RST+ACK, or a bare RST (the host answers a segment for a socket it has closed with RST
// alone): the host has forgotten the connection. What is queued for it is dropped, and its
// worker ends; the phone is told, unless it closed first.
Count HostResets(const RelayKey& key, int state) {
  if (state == ConnReset) return {};
  if (state == ConnDraining) {
    DeleteBufferedMessages(key);
    MarkConnectionClosed(key);
    ForgetConnection(key);
    return {};
  }
  SetConnectionState(key, ConnReset);
  bool half_closed = false;
  if (std::shared_ptr<Connection> c = FindConnection(key)) {
    MutexLock hold(c->lock);
    half_closed = c->close_sent_to_phone;
    ForgetConnection(*c);
  }
  DeleteBufferedMessages(key);
  SendRelayAbort(key, half_closed);
  return {};
}

// A packet for a connection whose row is closed (or purged) while its record still waits for the
// host to take the rest and acknowledge the FIN.
Count HostAfterClose(const RelayKey& key, const HostPacket& packet) {
  std::shared_ptr<Connection> c = FindConnection(key);
  if (!c) return {};
  MutexLock hold(c->lock);
  if (c->forgotten) return {};
  const std::uint8_t flags = packet.flags();
  c->heard_from_host_ms = MonotonicMs();
  if (flags & kTcpRst) {
    ForgetConnection(*c);
    return {};
  }
  if ((flags & (kTcpAck | kTcpSyn)) != kTcpAck) return {};
  const bool window_moved = c->NoteHostWindow(packet.acknowledgement(), packet.window());
  if (packet.payload_length() > 0) {
    RefuseHostData(*c);
    return {};
  }
  if (flags & kTcpFin) {
    // The host closes its side too: its FIN is acknowledged (again, if it repeats it).
    if (packet.sequence() == c->seq_from_host) c->seq_from_host += 1;
    WriteToHost(*c, c->SeqToHost(), kTcpAck, nullptr, 0, PumpControlToInside);
  }
  HostAcknowledged(*c, packet.acknowledgement(), 0, window_moved, PumpToInside);
  return {};
}

Count RelayTcpSegment(Connection& c, const HostPacket& packet, int state);

bool TakeFromHost(Connection& c, std::uint32_t length) {
  MutexLock hold(c.lock);
  return c.TakeFromHost(length);
}

bool OpenedOnAnEndedStream(const RelayKey& key) {
  std::shared_ptr<Connection> c = FindConnection(key);
  if (!c) return false;
  MutexLock hold(c->lock);
  return c->stream != RelayStreamsOpened();
}

Count RelayTcp(const HostPacket& packet) {
  const RelayKey key = RelayKey::FromWire(packet.destination_address(), packet.destination_port(),
                                          packet.source_port());
  const std::uint8_t flags = packet.flags();
  const std::uint32_t p = packet.payload_length();

  int state = GetConnectionState(key);
  if (state == -1) {
    if (flags != kTcpSyn) return HostAfterClose(key, packet);
    return NewConnection(key, packet);
  }
  if (flags == kTcpSyn) {
    // A retransmitted SYN is dropped, unless the open went out on a relay stream that has
    // ended since (the phone behind this one never heard of it, and would never answer): then,
    // as for a SYN on a closed key, which is the host using the port again, the row starts over
    // and the phone hears of a new connection.
    if (state == ConnOpening && OpenedOnAnEndedStream(key)) {
      MarkConnectionClosed(key);
      state = ConnClosed;
    }
    if (state == ConnClosed &&
        ReopenConnection(key, packet.sequence(), packet.acknowledgement()) == 1) {
      StartRecord(key, packet);
      DeleteBufferedMessages(key);
      return Relay(key, packet);
    }
    return {};
  }
  if (state == ConnClosed) return HostAfterClose(key, packet);
  if (flags == kTcpRst || flags == (kTcpRst | kTcpAck)) return HostResets(key, state);
  // After the host's reset nothing moves until the phone confirms the close.
  if (state == ConnReset) return {};
  std::shared_ptr<Connection> c = FindConnection(key);
  if (!c) return {};
  // Every acknowledgement of the open connection tells how far the host can take data.
  if ((flags & (kTcpAck | kTcpSyn | kTcpRst)) != kTcpAck) return RelayTcpSegment(*c, packet, state);
  bool window_moved = false;
  {
    MutexLock hold(c->lock);
    c->heard_from_host_ms = MonotonicMs();
    window_moved = c->NoteHostWindow(packet.acknowledgement(), packet.window());
  }
  const Count count = RelayTcpSegment(*c, packet, state);
  // What the host took leaves the connection's queue, and what it lost or what its window now
  // has room for goes out (throughput mode), or the close toward the host moves on. After the
  // segment itself, so that the host's FIN is acknowledged before an acknowledgement of ours
  // completes the close. What the host took may let the phone send more of the connection.
  std::uint32_t grant = 0;
  {
    MutexLock hold(c->lock);
    HostAcknowledged(*c, packet.acknowledgement(), p, window_moved, PumpToInside);
    grant = c->TakeGrantDue();
  }
  SendGrantToPhone(key, grant);
  return count;
}

// The segment's own part, for an open connection in `state`.
Count RelayTcpSegment(Connection& c, const HostPacket& packet, int state) {
  const std::uint8_t flags = packet.flags();
  const std::uint32_t p = packet.payload_length();
  // Once the phone has closed, it has forgotten the key: host data would reach it as a new
  // connection. Acknowledgements and the host's own close still count.
  const bool takes_data = state != ConnDraining;

  switch (flags) {
    case kTcpAck:
    case kTcpPsh | kTcpAck:
      if (p == 0) {
        if (flags != kTcpAck) return {};
        // LastWindow, which the window rules read, comes from pure acknowledgements only.
        SetLastWindow(c.key, packet.window());
        // Acknowledgement 1 completes the handshake answered with SYN+ACK at sequence 0, once:
        // the same number comes round again every 4 GiB. AckNumber already stands past the
        // SYN+ACK (the receive loop moved it there, so that data arriving before this ACK is
        // numbered right).
        if (packet.acknowledgement() == 1 && state == ConnEstablished) {
          MutexLock hold(c.lock);
          if (!c.handshake_acked) {
            c.handshake_acked = true;
            SetInitialWindow(c.key, packet.window());
          }
        }
        return {};
      }
      if (!takes_data) {
        MutexLock hold(c.lock);
        if (!c.forgotten) RefuseHostData(c);
        return {};
      }
      return HostData(c, packet);
    case kTcpFin | kTcpAck:
    case kTcpFin | kTcpPsh | kTcpAck:
      return HostCloses(c, packet, state);
    default:
      // Odd flags: a payload is relayed as it is; with none there is nothing to say, and an
      // empty TCP message would be a new connection to the phone.
      if (p == 0 || !takes_data || !TakeFromHost(c, p)) return {};
      return Relay(c.key, packet);
  }
}

}  // namespace

void RelayOutboundIdle() {
  Burst& b = TheBurst();
  // The burst's messages go to the phone before the host hears they were taken: a request's
  // answer is on its way one adapter write sooner, and the host, which has nothing more to
  // send, loses nothing by the wait. While the phone takes nothing the write waits, and so do
  // the host's acknowledgements: the host slows down as the phone does.
  FlushMessages(b);
  std::vector<Burst::HeldAck> acks;
  acks.swap(b.acks);
  for (const Burst::HeldAck& a : acks) {
    // Only a connection still in the table hears of it.
    MutexLock hold(a.connection->lock);
    if (!a.connection->forgotten) AcknowledgeHost(*a.connection);
  }
}

std::optional<std::uint32_t> RelayOutboundPacket(std::uint8_t* packet, std::uint32_t length) {
  HostPacket view;
  switch (ParseHostPacket(packet, length, &view)) {
    case HostPacketCheck::kMalformed:
      // Headers that claim more than the packet holds: dropped, never read past.
      return {};
    case HostPacketCheck::kOther:
      // Not relayed, but counted as the host sent it.
      return length;
    case HostPacketCheck::kUdp:
      SendRelayMessage(RelayKey::FromWire(view.destination_address(), view.destination_port(),
                                          view.source_port()),
                       kProtocolUdp, view.payload(), view.payload_length());
      return view.payload_length();
    case HostPacketCheck::kTcp:
      return RelayTcp(view);
  }
  return {};
}

}  // namespace kavlen
