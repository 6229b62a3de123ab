#include "android/inbound_relay.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb.h"
#include "android/android_device.h"
#include "android/connection_store.h"
#include "android/delivery_worker.h"
#include "android/ip_packet.h"
#include "android/packet_synthesis.h"
#include "android/relay_protocol.h"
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
  if (TooLongForOnePacket(m, kMaxUdpPayloadToHost)) return false;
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

bool HandleTcpData(const PhoneMessage& m, const std::uint8_t* message) {
  const std::uint32_t p = m.payload_length;
  if (p == 0) return true;
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1) return true;
  if (TooLongForOnePacket(m, kMaxTcpPayloadToHost)) return false;

  // The payload's bytes carry s ... s + p - 1 toward the host.
  const std::uint32_t s = row.ack_number;
  SetAckNumber(m.key, s + p);

  // Once a worker serves the connection, everything for it goes through the worker's queue
  // so that nothing overtakes what it still holds.
  const bool worker = DeliveryWorkerRunning(m.key);
  if (!worker && row.initial_window != 0 &&
      (row.last_window >= row.initial_window || row.last_window >= kDirectWindowThreshold) &&
      FitsHostWindow(m.key, s, p)) {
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
  if (GetConnection(m.key, &row) != 1 || row.state == ConnEstablished) return true;
  if (TooLongForOnePacket(m, kMaxTcpPayloadToHost)) return false;
  DeleteBufferedMessages(m.key);
  // The SYN+ACK takes our initial sequence number; the data that follows starts one later.
  // AckNumber moves past it here, so that data arriving before the host's ACK is numbered
  // right.
  std::uint32_t syn_ack_sequence = row.ack_number;
  SetSequenceNumber(m.key, row.sequence_number + 1);
  SetAckNumber(m.key, row.ack_number + 1);
  SetConnectionState(m.key, ConnEstablished);
  return SendSegment(m, syn_ack_sequence, row.sequence_number + 1, kTcpSyn | kTcpAck, m.payload,
                     m.payload_length);
}

bool HandleClosed(const PhoneMessage& m) {
  ConnectionRow row;
  if (GetConnection(m.key, &row) != 1 || row.state == ConnClosed) return true;
  // Data still queued goes to the host first; its worker sends the FIN+ACK after it.
  if (row.state == ConnEstablished && HandOverCloseToWorker(m.key)) return true;
  DeleteBufferedMessages(m.key);
  MarkConnectionClosed(m.key);
  if (row.state == ConnOpening) {
    // The host is still waiting for its SYN to be answered: only a reset that acknowledges
    // the SYN is acceptable to it, and it reports the connection refused.
    return SendSegment(m, row.ack_number, row.sequence_number + 1, kTcpRst | kTcpAck, nullptr, 0);
  }
  return SendSegment(m, row.ack_number, row.sequence_number, kTcpFin | kTcpAck, nullptr, 0);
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
    default:
      TraceF("Relay %s: message kind %u ends the relay\r\n", m.key.Describe().c_str(), m.kind);
      return false;
  }
}

void RelayReceiveLoop() {
  // Held bytes are always less than one whole message (at most kRelayReceiveBufferSize), so
  // one more WRTE of the size we announced always fits behind them.
  std::vector<std::uint8_t> buffer(kRelayReceiveBufferSize + kAdbMaxPayload);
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
    AdbSendOkay();  // whatever the read gave: the bytes that came stay held
    const std::size_t total = held + c;

    std::size_t offset = 0;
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
    held = total - offset;
    if (held > 0 && offset > 0) std::memmove(buffer.data(), buffer.data() + offset, held);
  }
  // The program stops: the workers close their connections on the phone now, and the
  // device is closed once this loop returns, so their closes must go out first.
  if (!KeepRunning) JoinDeliveryWorkers();
}

}  // namespace kavlen
