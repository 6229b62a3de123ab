// The phone's relay application behind port 4779, for one relay connection.
//
// Theory of operation. The program sends connection-level messages (relay_wire.h); for each
// TCP key it has not seen, the application opens a real TCP socket to the remote address and
// answers kind 254 when the connection is made or 255 when it fails. Payloads are written to
// that socket, and what the remote end sends comes back as kind 6 messages of at most
// `tcp_read_size` bytes (several to one read). The remote end closing, or an error, gives kind
// 255 and forgets the key (data the program sent before that close reached it is dropped, not
// taken for a new connection); the program's close (length 0xFFFFFFFF) closes the socket and is
// answered with 255, which is what marks the connection closed on the program's side. UDP has no
// setup: each datagram goes out on a socket kept per key, so that replies can be named by the same
// key and come back as kind 17.
//
// Everything runs on the lab's event loop: the session only says which sockets it wants
// watched and reacts to their readiness; it never blocks. Output toward the program goes to
// a sink as a byte stream; how it is cut into ADB messages is the stream's business, as it
// is on a phone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone-lab/relay_wire.h"

namespace phonelab {

class RelaySession {
 public:
  using Sink = std::function<void(std::string bytes)>;
  using Log = std::function<void(const std::string& line)>;
  // Called once per relay message, in either direction.
  using Counter = std::function<void()>;

  struct Watch {
    int fd = -1;
    short events = 0;
    bool udp = false;
    RelayKey key;
  };

  // UDP flows kept at once; the least recently used goes first.
  static constexpr std::size_t kMaxUdpFlows = 256;
  // Bytes held for one remote end that does not read; beyond it the connection is given up.
  static constexpr std::size_t kMaxPendingToRemote = 64u * 1024 * 1024;
  // The most one read from a remote end takes (it becomes several messages).
  static constexpr std::size_t kReadChunk = 64u * 1024;
  // Closed keys remembered at most; past it the memory starts afresh.
  static constexpr std::size_t kMaxClosedKeys = 65536;

  RelaySession(std::size_t tcp_read_size, Sink sink, Log log, Counter counter);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  // Bytes from the program. False when the stream cannot be followed any more.
  bool FromProgram(std::string_view bytes);

  // The sockets to watch. With `reading` false no socket is read: the program is not keeping
  // up, and the remote ends are held back by their own flow control.
  std::vector<Watch> Watches(bool reading) const;
  void OnReady(bool udp, const RelayKey& key, short revents);

  std::size_t tcp_connections() const { return tcp_.size(); }

 private:
  struct TcpConnection {
    int fd = -1;
    bool connecting = true;
    std::string to_remote;  // payload not yet taken by the socket
  };
  struct UdpFlow {
    int fd = -1;
    std::uint64_t last_use = 0;
  };

  void Handle(const HostMessage& message);
  void OpenTcp(const HostMessage& message);
  void SendUdp(const HostMessage& message);
  void Emit(std::uint8_t kind, const RelayKey& key, std::string_view payload);
  // Closes the socket, tells the program (255) and forgets the key.
  void CloseTcp(const RelayKey& key, const std::string& why);
  // False when the connection was closed.
  bool FlushToRemote(const RelayKey& key, TcpConnection& connection);

  std::size_t tcp_read_size_;
  Sink sink_;
  Log log_;
  Counter counter_;
  HostMessageParser parser_;
  std::map<RelayKey, TcpConnection> tcp_;
  std::map<RelayKey, UdpFlow> udp_;
  std::uint64_t use_clock_ = 0;
  std::string read_buffer_;  // reused by every read from a remote end
  // Keys closed here and not opened again: data for them is late, not a new connection.
  std::set<RelayKey> closed_;
};

}  // namespace phonelab
