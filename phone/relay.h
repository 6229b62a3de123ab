// kavlen-relay, the phone program: the phone's half of the Android relay. Theory of operation.
//
// On the Android link the program on the PC ends every TCP connection of the PC itself and
// talks to this program about connections and payloads only (wire/relay_protocol.h). This
// program opens the real sockets on the phone: for each TCP key it has not seen it connects to
// the remote address and port, and answers RelayConnected (254) or RelayClosed (255); payloads go
// to that socket; what the server sends comes back as kind-6 messages. UDP has no set-up: each
// datagram goes out on a socket kept per key, and the replies come back as kind 17. The program
// never resolves a name: the PC sends addresses.
//
// Where it listens. On 127.0.0.1 only, where the phone's adbd connects for the ADB services
// "tcp:4779" (the relay as it always was) and "tcp:4780" (the same relay with a window per
// connection). There is one relay stream at a time: a new one, on either port, replaces the old,
// and every connection of the old one is reset, since its PC side has forgotten them.
//
// One thread. Everything runs on one epoll loop (epoll_pwait, which every Android architecture
// allows; not epoll_wait or poll, which its application filter refuses on some): the listeners,
// the stream, every server socket, and a descriptor that stops the loop. Sockets are
// edge-triggered: an edge marks a socket readable or writable until a call says it would block,
// and the loop does the work those marks allow until nothing more can move.
//
// What flows where
//   program -> server   The stream's bytes are read into a bounded input queue and cut into
//                       messages there. A payload goes straight to the server's socket; what the
//                       socket does not take waits in the connection's queue toward the server.
//   server -> program   A server is read only while the output queue toward the program is
//                       below its mark, one read at a time (a few messages' worth, each payload
//                       behind the room for its header), connection after connection in turn;
//                       so the servers are held back by their own TCP flow control when the PC
//                       is slow, and nothing queues without bound.
//
// Bounds. Every queue is bounded: the stream's input (two of the largest messages), the output
// toward the program (a mark for server data, a higher one past which no more messages of the
// program are handled, so that its answers cannot pile up either), and the bytes held toward
// the servers: per connection and in all. A message that would pass a bound toward the servers
// is left where it is, and the stream is not read further, until the servers have taken enough
// (bytes are never dropped silently, and a live connection is never reset to make room). On port
// 4779 that is the only flow control, so a server that does not read holds back every
// connection; on port 4780 each connection's window keeps the program from sending more than a
// connection can hold, and the phone reads a server only while the program's window for it is
// open, so one stalled connection stalls nobody else.
//
// Closing. A server that closes is answered with RelayClosed once what it sent has been relayed
// (and what the phone held for it written). The program's first RelayClose for a key half-closes:
// what is held for the server is written, its write side is shut down, and what the server still
// sends is relayed until it closes. A second RelayClose resets the server's connection. Data of a
// key the phone closed a moment ago crossed its RelayClosed on the way and is dropped (with a
// line in the log): opening a connection for it would replay the bytes to a new one.
//
// What is deliberately not done: no DNS; no timers (the kernel's own connect and keep-alive
// rules end a connection that cannot go on); no thread, fork or other program, so that the
// program starts and runs under Android's application filter even when it is linked statically
// with a C library that makes calls the filter refuses (start/start.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "phone/byte_queue.h"
#include "phone/relay_log.h"
#include "wire/relay_protocol.h"

namespace kavlen::phone {

struct RelayLimits {
  // Held toward one server on port 4779 (on 4780 the window bounds it).
  std::size_t held_per_connection = 256 * 1024;
  // Held toward every server together.
  std::size_t held_in_all = 8 * 1024 * 1024;
  // Servers are read while less than this waits to go to the program.
  std::size_t output_mark = 64 * 1024;
  // No message of the program is handled while more than this waits to go to it.
  std::size_t output_limit = 256 * 1024;
  // The stream socket's send buffer (0: the system's, which grows to megabytes): what the phone
  // has handed the kernel for the PC is read from servers ahead of the PC, and on port 4779 it
  // sits in front of every connection's next bytes.
  int stream_send_buffer = 64 * 1024;
  // Connections open at once; an open beyond it is answered with RelayClosed at once.
  std::size_t tcp_connections = 4096;
  // UDP sockets kept; the least recently used goes first.
  std::size_t udp_flows = 256;
  // Keys closed a moment ago, remembered so that data that crossed the close is not taken for a
  // new connection.
  std::size_t closed_keys = 4096;
};

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = kRelayPort;           // 0: any free port
  std::uint16_t flow_port = kRelayFlowPort;  // 0: any free port
  bool flow_port_enabled = true;
  // Largest kind-6 payload on each port.
  std::uint32_t read_size = 1460;
  std::uint32_t flow_read_size = 16384;
  RelayLimits limits;
};

// What the relay is doing, for tests and diagnostics; readable from any thread.
struct RelayFigures {
  std::uint64_t streams = 0;  // streams accepted so far
  std::uint64_t tcp_connections = 0;
  std::uint64_t udp_flows = 0;
  std::uint64_t held = 0;    // bytes held toward the servers
  std::uint64_t output = 0;  // bytes waiting to go to the program
  bool input_waits = false;  // a message waits for the servers to take bytes
};

class PhoneRelay {
 public:
  // The largest kind-6 payload a port may be set to: what one IPv4 packet toward the PC holds.
  static constexpr std::uint32_t kMaxReadSize = 65495;

  PhoneRelay(RelayOptions options, RelayLog* log);
  ~PhoneRelay();
  PhoneRelay(const PhoneRelay&) = delete;
  PhoneRelay& operator=(const PhoneRelay&) = delete;

  // Listens. False, with the reason, when it cannot.
  bool Start(std::string* error);
  std::uint16_t port() const { return port_; }
  std::uint16_t flow_port() const { return flow_port_; }

  // Runs the loop until `stop_fd` becomes readable (an eventfd, a signalfd); it is not read.
  // False when the loop itself failed.
  bool Run(int stop_fd);

  RelayFigures figures() const;

 private:
  struct Stream;
  struct Tcp;
  struct Udp;
  enum class Handled { kDone, kWait, kEnd };

  void Dispatch(std::uint64_t id, std::uint32_t events);
  // Does what the readiness marks allow until nothing more moves (or a round's bound passed).
  void Work();
  void Accept(int listen_fd, bool flow);
  void EndStream(const std::string& why);

  bool ReadStream();
  bool HandleInput();
  Handled Handle(const ProgramMessage& message);
  Handled HandleTcp(const ProgramMessage& message);
  bool ReadServers();
  bool FlushStream();

  void Open(const ProgramMessage& message);
  void OnConnectEvent(Tcp& tcp);
  void OnTcpEvent(Tcp& tcp, std::uint32_t events);
  // Writes what is held for the server, then `bytes` (held as far as the socket does not take
  // them). False when the connection ended.
  bool WriteToServer(Tcp& tcp, const std::uint8_t* bytes, std::size_t length);
  // What the server took: counted, and granted back to the program on port 4780.
  void Taken(Tcp& tcp, std::size_t bytes);
  // Continues a close that waits for the queue toward the server to empty.
  void AfterDrain(Tcp& tcp);
  bool ReadTcp(Tcp& tcp);
  // The server closed and everything has been relayed: RelayClosed, and the key is forgotten.
  void Finish(Tcp& tcp, const std::string& why);
  // Resets the server's connection; RelayClosed when `tell` and the stream is up.
  void Abort(Tcp& tcp, const std::string& why, bool tell = true);
  void Forget(Tcp& tcp);

  void SendUdp(const ProgramMessage& message);
  bool ReadUdp(Udp& udp);
  void CloseUdp(Udp& udp, const std::string& why);

  void Emit(const RelayKey& key, std::uint8_t kind);
  void EmitGrant(const RelayKey& key, std::uint32_t bytes);
  void Queue(std::uint64_t id);
  bool CanRead(const Tcp& tcp) const;
  void RememberClosed(const RelayKey& key);
  // Leaves the keys closed a moment ago (all, or one), saying what was dropped for each beyond
  // the line its first drop had.
  void ForgetClosed();
  void ForgetClosed(const RelayKey& key);
  struct Dropped;
  void SayDropped(const RelayKey& key, const Dropped& dropped);
  void Publish();

  RelayOptions options_;
  RelayLog* log_;
  int epoll_fd_ = -1;
  int listen_fd_ = -1;
  int flow_listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t flow_port_ = 0;

  std::unique_ptr<Stream> stream_;
  std::uint64_t next_id_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Tcp>> tcp_;
  std::unordered_map<RelayKey, std::uint64_t, RelayKeyHash> tcp_keys_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Udp>> udp_;
  std::unordered_map<RelayKey, std::uint64_t, RelayKeyHash> udp_keys_;
  std::uint64_t udp_clock_ = 0;
  // Sockets with something to read, in turn; a socket leaves when a read would block.
  std::deque<std::uint64_t> read_queue_;
  // What was dropped for each: the first drop is logged at once, the rest when the key is left.
  struct Dropped {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    std::uint64_t closed_at = 0;  // its place in closed_order_
  };
  std::unordered_map<RelayKey, Dropped, RelayKeyHash> closed_keys_;
  // Oldest first, with the place each had; a key closed again has a newer one.
  std::deque<std::pair<RelayKey, std::uint64_t>> closed_order_;
  std::uint64_t closes_ = 0;
  std::size_t held_ = 0;      // bytes held toward every server
  bool input_waits_ = false;  // the front message waits for the servers to take bytes
  bool more_work_ = false;    // a round stopped at its bound with work left
  std::uint64_t streams_ = 0;

  // Mirrors of the figures for other threads.
  std::atomic<std::uint64_t> published_streams_{0};
  std::atomic<std::uint64_t> published_tcp_{0};
  std::atomic<std::uint64_t> published_udp_{0};
  std::atomic<std::uint64_t> published_held_{0};
  std::atomic<std::uint64_t> published_output_{0};
  std::atomic<bool> published_waits_{false};
};

}  // namespace kavlen::phone
