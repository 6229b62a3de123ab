#include "android/relay/outbound_relay.h"

#include <algorithm>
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

namespace kavlen {
namespace {

using Count = std::optional<std::uint32_t>;

// What throughput mode holds back during a burst of the host's packets (see RelayOutboundIdle).
// The pump's thread alone uses it.
struct Burst {
  std::vector<std::uint8_t> messages;  // whole relay messages, in order, for one WRTE
  struct HeldAck {
    RelayKey key;
    ConnectionRow row;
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

// Step R: the segment's payload, possibly none, goes to the phone; counted with its length.
Count Relay(const RelayKey& key, const HostPacket& packet) {
  SendRelayMessage(key, kProtocolTcp, packet.payload(), packet.payload_length());
  return packet.payload_length();
}

// Acknowledges everything up to `sequence_number` at once, from the remote end's side. The
// sequence number is the first byte the host has not been given yet: AckNumber runs ahead of
// it while data is queued, and the host drops a segment that starts past its window.
void AcknowledgeHost(const RelayKey& key, const ConnectionRow& row) {
  // Whatever was held back for the key is covered by this one.
  std::vector<Burst::HeldAck>& held = TheBurst().acks;
  if (!held.empty()) {
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](const Burst::HeldAck& a) { return a.key == key; }),
               held.end());
  }
  SendTcpControlSegment(key.AddressHostOrder(), key.RemotePortHostOrder(), key.LocalPortHostOrder(),
                        row.sequence_number, DeliveredEdge(key, row.ack_number), kTcpAck);
}

// Step A: the in-sequence payload is taken; the host hears of it before the phone does.
void Accept(const RelayKey& key, ConnectionRow& row, std::uint32_t payload_length) {
  row.sequence_number += payload_length;
  SetSequenceNumber(key, row.sequence_number);
  if (!ThroughputMode()) {
    AcknowledgeHost(key, row);
    return;
  }
  // Throughput mode acknowledges a burst at its end, or every kAcksHeldBack segments.
  std::vector<Burst::HeldAck>& held = TheBurst().acks;
  auto it =
      std::find_if(held.begin(), held.end(), [&](const Burst::HeldAck& a) { return a.key == key; });
  if (it == held.end()) it = held.insert(held.end(), Burst::HeldAck{key, row, 0});
  it->row = row;
  if (++it->segments >= kAcksHeldBack) AcknowledgeHost(key, row);
}

// Throughput mode answers a window scale the host's SYN offers (see HandleConnected), so from
// then on the host's windows count in its units.
void NoteWindowScaleOffered(const RelayKey& key, const HostPacket& syn) {
  if (ThroughputMode()) NoteHostWindowScale(key, TcpWindowScaleOffered(syn));
}

Count NewConnection(const RelayKey& key, const HostPacket& packet) {
  if (InsertConnection(key, packet.sequence(), packet.acknowledgement()) != 1) return {};
  NoteWindowScaleOffered(key, packet);
  // Closed rows are dropped now and then, so the table keeps only what is live.
  static std::uint32_t inserted = 0;
  if (++inserted % kClosedRowPurgeInterval == 0) DeleteClosedConnections();
  return Relay(key, packet);
}

// Data from the host (ACK or PSH+ACK with a payload): taken only in sequence. Anything else is
// answered with an acknowledgement of what was taken, so that a host whose earlier ACK went
// astray stops retransmitting, and nothing is relayed twice.
Count HostData(const RelayKey& key, const HostPacket& packet, ConnectionRow& row) {
  if (packet.sequence() != row.sequence_number) {
    AcknowledgeHost(key, row);
    return {};
  }
  Accept(key, row, packet.payload_length());
  return Relay(key, packet);
}

// FIN+ACK, with or without PSH. A payload in the same segment is data like any other: it is
// taken only in sequence, acknowledged with the FIN, relayed before the close, and counted. A
// FIN the host repeats (its sequence number is behind, since the FIN was counted) is
// acknowledged again and counted once.
Count HostCloses(const RelayKey& key, const HostPacket& packet, ConnectionRow& row) {
  const std::uint32_t p = packet.payload_length();
  if (packet.sequence() != row.sequence_number) {
    AcknowledgeHost(key, row);
    return {};
  }
  // While the queue drains after the phone's close, the phone has forgotten the key: the
  // FIN is taken, but no payload, and no close goes to the phone.
  const bool phone_closed = row.state == ConnDraining;
  if (phone_closed && p > 0) return {};
  row.sequence_number += p + 1;  // the payload, then the FIN
  AcknowledgeHost(key, row);
  SetSequenceNumber(key, row.sequence_number);
  Count count;
  if (p > 0) count = Relay(key, packet);
  // The row keeps its state: the connection is closed when the phone answers RelayClosed.
  if (!phone_closed) SendRelayClose(key);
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
    return {};
  }
  // The state first, so that the receive loop queues nothing more behind the purge.
  SetConnectionState(key, ConnReset);
  DeleteBufferedMessages(key);
  SendRelayClose(key);
  return {};
}

Count RelayTcpSegment(const RelayKey& key, const HostPacket& packet, int state);

Count RelayTcp(const HostPacket& packet) {
  const RelayKey key = RelayKey::FromWire(packet.destination_address(), packet.destination_port(),
                                          packet.source_port());
  const std::uint8_t flags = packet.flags();
  const std::uint32_t p = packet.payload_length();

  int state = GetConnectionState(key);
  if (state == -1) {
    if (flags != kTcpSyn) return {};
    return NewConnection(key, packet);
  }
  if (flags == kTcpSyn) {
    // A retransmitted SYN is dropped. A SYN for a closed key is the host using the port
    // again: the row starts over and the phone hears of a new connection.
    if (state == ConnClosed &&
        ReopenConnection(key, packet.sequence(), packet.acknowledgement()) == 1) {
      NoteWindowScaleOffered(key, packet);
      DeleteBufferedMessages(key);
      return Relay(key, packet);
    }
    return {};
  }
  if (state == ConnClosed) return {};
  if (flags == kTcpRst || flags == (kTcpRst | kTcpAck)) return HostResets(key, state);
  // After the host's reset nothing moves until the phone confirms the close.
  if (state == ConnReset) return {};
  // Every acknowledgement of the open connection tells how far the host can take data.
  if ((flags & (kTcpAck | kTcpSyn | kTcpRst)) != kTcpAck)
    return RelayTcpSegment(key, packet, state);
  const bool window_moved = NoteHostWindow(key, packet.acknowledgement(), packet.window());
  const Count count = RelayTcpSegment(key, packet, state);
  // Throughput mode: what the host took leaves the connection's queue, and what it lost or
  // what its window now has room for goes out. After the segment itself, so that the host's
  // FIN is acknowledged before an acknowledgement of ours closes the row.
  if (ThroughputMode()) {
    HostAcknowledged(key, packet.acknowledgement(), p, window_moved, PumpToInside);
  }
  return count;
}

// The segment's own part, for an open connection in `state`.
Count RelayTcpSegment(const RelayKey& key, const HostPacket& packet, int state) {
  const std::uint8_t flags = packet.flags();
  const std::uint32_t p = packet.payload_length();
  // Once the phone has closed, it has forgotten the key: host data would reach it as a new
  // connection. Acknowledgements and the host's own close still count.
  const bool takes_data = state != ConnDraining;

  ConnectionRow row;
  switch (flags) {
    case kTcpAck:
    case kTcpPsh | kTcpAck:
      if (GetConnection(key, &row) != 1) return {};
      if (p == 0) {
        if (flags != kTcpAck) return {};
        // LastWindow, which the window rules read, comes from pure acknowledgements only.
        SetLastWindow(key, packet.window());
        // Acknowledgement 1 completes the handshake answered with SYN+ACK at sequence 0.
        // AckNumber already stands past the SYN+ACK (the receive loop moved it there, so
        // that data arriving before this ACK is numbered right).
        if (packet.acknowledgement() == 1) SetInitialWindow(key, packet.window());
        return {};
      }
      if (!takes_data) return {};
      return HostData(key, packet, row);
    case kTcpFin | kTcpAck:
    case kTcpFin | kTcpPsh | kTcpAck:
      if (GetConnection(key, &row) != 1) return {};
      return HostCloses(key, packet, row);
    default:
      // Odd flags: a payload is relayed as it is; with none there is nothing to say, and an
      // empty TCP message would be a new connection to the phone.
      if (p == 0 || !takes_data) return {};
      return Relay(key, packet);
  }
}

}  // namespace

void RelayOutboundIdle() {
  Burst& b = TheBurst();
  std::vector<Burst::HeldAck> acks;
  acks.swap(b.acks);
  for (const Burst::HeldAck& a : acks) {
    // Only a connection still open hears of it: a closed one's numbers are gone.
    const int state = GetConnectionState(a.key);
    if (state == ConnEstablished || state == ConnDraining) AcknowledgeHost(a.key, a.row);
  }
  FlushMessages(b);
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
