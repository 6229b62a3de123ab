/*
 * Turns relay messages into traffic on real sockets and back. FromProgram feeds the parser and
 * Handle sends each message to the TCP or the UDP table; the event loop polls what Watches returns
 * and hands the results to OnReady, which finishes connects, flushes held bytes and reads replies.
 * Messages to the program leave through Emit, which counts them. While the session lives, a TCP
 * entry leaves its table through CloseTcp alone, so the socket, the entry and the closing message
 * stay in step.
 */
#include "tools/phone-lab/relay_app.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace phonelab {
namespace {

sockaddr_in Address(const RelayKey& key) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(key.remote_address);
  address.sin_port = htons(key.remote_port);
  return address;
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

}  // namespace

// A read size of 0 becomes 1, because OnReady steps through received data by this amount and would
// not advance by 0.
RelaySession::RelaySession(std::size_t tcp_read_size, Sink sink, Log log, Counter counter)
    : tcp_read_size_(tcp_read_size == 0 ? 1 : tcp_read_size),
      sink_(std::move(sink)),
      log_(std::move(log)),
      counter_(std::move(counter)) {}

RelaySession::~RelaySession() {
  // Closed directly and not through CloseTcp, so the sink, log and counter are not called during
  // destruction.
  for (auto& [key, connection] : tcp_) ::close(connection.fd);
  for (auto& [key, flow] : udp_) ::close(flow.fd);
}

// One piece of the stream may complete several messages or none, so the loop runs until the parser
// asks for more. After an error the parser stays at the bad header, and further calls fail as
// well.
bool RelaySession::FromProgram(std::string_view bytes) {
  parser_.Feed(bytes);
  HostMessage message;
  std::string error;
  for (;;) {
    switch (parser_.Next(&message, &error)) {
      case HostMessageParser::Result::kNeedMore:
        return true;
      case HostMessageParser::Result::kError:
        log_("relay: broken stream from the program: " + error);
        return false;
      case HostMessageParser::Result::kMessage:
        // Counted before it is handled, so a message that Handle ignores or drops still counts.
        counter_();
        Handle(message);
        break;
    }
  }
}

void RelaySession::Handle(const HostMessage& message) {
  const std::string name = message.key.ToString();
  if (message.protocol == kProtocolUdp) {
    if (message.close) {
      log_("relay " + name + " udp: close message ignored");
      return;
    }
    SendUdp(message);
    return;
  }
  if (message.protocol != kProtocolTcp) {
    log_("relay " + name + ": protocol " + std::to_string(message.protocol) + " ignored");
    return;
  }
  auto it = tcp_.find(message.key);
  if (message.close) {
    if (it == tcp_.end()) {
      log_("relay " + name + ": close for a connection already gone");
      return;
    }
    CloseTcp(message.key, "closed by the program");
    return;
  }
  if (it == tcp_.end()) {
    // Data for a key the application closed crossed that close on the way (the program sent
    // it before the close reached the program): opening a connection for it would replay the
    // bytes to a new one. Only an empty message, the host's SYN, opens such a key again.
    if (!message.payload.empty() && closed_.count(message.key) != 0) {
      log_("relay " + name + ": " + std::to_string(message.payload.size()) +
           " bytes for a connection already closed dropped");
      return;
    }
    // The key is live again, so its next close has to be remembered anew. A key not in closed_ may
    // also open with data, which OpenTcp keeps until the connection is made.
    closed_.erase(message.key);
    OpenTcp(message);
    return;
  }
  // An empty message for a key that is already open has nothing to write and must not open a
  // second socket.
  if (message.payload.empty()) return;
  TcpConnection& connection = it->second;
  // Checked before appending, so a remote end that stops reading costs bounded memory: with 64 MiB
  // held, one more byte gives the connection up.
  if (connection.to_remote.size() + message.payload.size() > kMaxPendingToRemote) {
    CloseTcp(message.key, "remote end does not read; " +
                              std::to_string(connection.to_remote.size()) + " bytes held");
    return;
  }
  connection.to_remote += message.payload;
  // While the connect is pending the bytes just collect; OnReady flushes them when it finishes.
  // The flush may close the connection, so the reference must not be used after it.
  if (!connection.connecting) FlushToRemote(message.key, connection);
}

void RelaySession::OpenTcp(const HostMessage& message) {
  const std::string name = message.key.ToString();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_("relay " + name + ": open failed: " + ErrorText(errno));
    // No table entry exists yet and CloseTcp would do nothing, so the program is told directly.
    Emit(kKindClosed, message.key, {});
    return;
  }
  const sockaddr_in address = Address(message.key);
  TcpConnection connection;
  connection.fd = fd;
  connection.to_remote = message.payload;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connection.connecting = false;
    // The entry goes into the table before the flush, because a failed write calls CloseTcp, which
    // looks the key up there.
    tcp_.emplace(message.key, std::move(connection));
    log_("relay " + name + ": open, connected");
    Emit(kKindConnected, message.key, {});
    FlushToRemote(message.key, tcp_.at(message.key));
    return;
  }
  if (errno != EINPROGRESS) {
    // Saved at once, since close and the logging may change errno.
    const int error = errno;
    ::close(fd);
    log_("relay " + name + ": open failed: " + ErrorText(error));
    Emit(kKindClosed, message.key, {});
    return;
  }
  tcp_.emplace(message.key, std::move(connection));
  log_("relay " + name + ": open, connecting");
}

void RelaySession::SendUdp(const HostMessage& message) {
  const std::string name = message.key.ToString();
  auto it = udp_.find(message.key);
  if (it == udp_.end()) {
    // The table is full, so the flow with the smallest last_use makes room: with stamps 5, 9 and 7
    // the one stamped 5 goes.
    if (udp_.size() >= kMaxUdpFlows) {
      auto oldest = udp_.begin();
      for (auto f = udp_.begin(); f != udp_.end(); ++f) {
        if (f->second.last_use < oldest->second.last_use) oldest = f;
      }
      ::close(oldest->second.fd);
      udp_.erase(oldest);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Address(message.key);
    // Connecting a datagram socket sends nothing. It fixes the peer, so send needs no address and
    // recv delivers that peer's datagrams alone.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      log_("relay " + name + " udp: cannot reach: " + ErrorText(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    it = udp_.emplace(message.key, UdpFlow{fd, 0}).first;
  }
  it->second.last_use = ++use_clock_;
  // Nothing is held back for UDP: a datagram that the socket does not take now is logged and lost,
  // as it could be on a network.
  const ssize_t sent =
      ::send(it->second.fd, message.payload.data(), message.payload.size(), MSG_NOSIGNAL);
  if (sent < 0) {
    log_("relay " + name + " udp: send failed: " + ErrorText(errno));
  } else {
    log_("relay " + name + " udp: " + std::to_string(sent) + " bytes out");
  }
}

void RelaySession::Emit(std::uint8_t kind, const RelayKey& key, std::string_view payload) {
  counter_();
  sink_(EncodePhoneMessage(kind, key, payload));
}

// The key is used after the erase, so callers must not pass a reference to the key inside the tcp_
// entry itself.
void RelaySession::CloseTcp(const RelayKey& key, const std::string& why) {
  auto it = tcp_.find(key);
  if (it == tcp_.end()) return;
  ::close(it->second.fd);
  tcp_.erase(it);
  // The clearing comes before the insert, so the connection closed just now is remembered in
  // either case.
  if (closed_.size() >= kMaxClosedKeys) closed_.clear();
  closed_.insert(key);
  log_("relay " + key.ToString() + ": " + why);
  Emit(kKindClosed, key, {});
}

// True does not mean that the buffer is empty: when the socket is full the rest stays, and Watches
// asks for POLLOUT to continue. After false the connection reference is dangling.
bool RelaySession::FlushToRemote(const RelayKey& key, TcpConnection& connection) {
  while (!connection.to_remote.empty()) {
    const ssize_t sent = ::send(connection.fd, connection.to_remote.data(),
                                connection.to_remote.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      CloseTcp(key, "write to the remote end failed: " + ErrorText(errno));
      return false;
    }
    // send may take a part: of 1000 bytes with 600 taken, the last 400 move to the front for the
    // next round.
    connection.to_remote.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

std::vector<RelaySession::Watch> RelaySession::Watches(bool reading) const {
  std::vector<Watch> watches;
  for (const auto& [key, connection] : tcp_) {
    short events = 0;
    // A pending connect reports its end as writability. Otherwise POLLOUT is asked for just while
    // bytes wait, since an idle socket is writable nearly all the time and would wake the loop for
    // nothing.
    if (connection.connecting || !connection.to_remote.empty()) events |= POLLOUT;
    if (!connection.connecting && reading) events |= POLLIN;
    // A socket watched for nothing would still report a hang-up at every turn.
    if (events != 0) watches.push_back({connection.fd, events, false, key});
  }
  if (reading) {
    for (const auto& [key, flow] : udp_) watches.push_back({flow.fd, POLLIN, true, key});
  }
  return watches;
}

void RelaySession::OnReady(bool udp, const RelayKey& key, short revents) {
  if (udp) {
    auto it = udp_.find(key);
    // An entry can go between Watches and this call, for instance when a newer flow pushed it out,
    // so the key is looked up afresh.
    if (it == udp_.end()) return;
    // UDP's 16-bit length field allows no larger datagram, so none is cut short here.
    std::string datagram(65535, '\0');
    const ssize_t got = ::recv(it->second.fd, datagram.data(), datagram.size(), 0);
    if (got < 0) {
      // An error such as a refused port, reported for an earlier send, is logged and the flow
      // stays usable.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_("relay " + key.ToString() + " udp: " + ErrorText(errno));
      }
      return;
    }
    it->second.last_use = ++use_clock_;
    datagram.resize(static_cast<std::size_t>(got));
    log_("relay " + key.ToString() + " udp: " + std::to_string(got) + " bytes in");
    Emit(kKindUdp, key, datagram);
    return;
  }

  auto it = tcp_.find(key);
  if (it == tcp_.end()) return;
  TcpConnection& connection = it->second;
  if (connection.connecting) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the connect that ran in the background; 0 means that it
    // succeeded.
    if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      CloseTcp(key, "connect failed: " + ErrorText(error));
      return;
    }
    connection.connecting = false;
    log_("relay " + key.ToString() + ": connected");
    // Sent before the flush and before the first read, so the program sees the connection made
    // before data or a close for it.
    Emit(kKindConnected, key, {});
    FlushToRemote(key, connection);
    return;
  }
  if ((revents & POLLOUT) != 0 && !connection.to_remote.empty()) {
    if (!FlushToRemote(key, connection)) return;
  }
  // Hang-ups and errors are read as well: recv first delivers data still queued, then the end or
  // the error that names the reason.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    // One large read, cut into messages of at most tcp_read_size_: a read per message would
    // cost the lab more syscalls than the program it feeds.
    const std::size_t want = std::max(kReadChunk, tcp_read_size_);
    if (read_buffer_.size() < want) read_buffer_.resize(want);
    const ssize_t got = ::recv(connection.fd, read_buffer_.data(), want, 0);
    if (got > 0) {
      const std::string_view data(read_buffer_.data(), static_cast<std::size_t>(got));
      // With a read size of 1000, 2500 received bytes become messages of 1000, 1000 and 500.
      for (std::size_t at = 0; at < data.size(); at += tcp_read_size_) {
        Emit(kKindTcpData, key, data.substr(at, tcp_read_size_));
      }
    } else if (got == 0) {
      CloseTcp(key, "closed by the remote end");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      CloseTcp(key, "read from the remote end failed: " + ErrorText(errno));
    }
  }
}

}  // namespace phonelab
