#include "phone/relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kavlen::phone {
namespace {

// epoll's data names what became ready: these few, or a connection's or flow's own id.
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kListenId = 2;
constexpr std::uint64_t kFlowListenId = 3;
constexpr std::uint64_t kStreamId = 4;
constexpr std::uint64_t kFirstFlowId = 16;

constexpr int kMaxEvents = 128;
// Passes of Work() per wake-up, so that new events are looked at now and then under load.
constexpr int kRoundsPerWakeUp = 64;
// The stream's input holds two of the largest messages at most.
constexpr std::size_t kInputLimit = 2 * (kRelayHeaderSize + kMaxProgramPayload);
// One read of the stream takes at most this much.
constexpr std::size_t kStreamReadSize = 64 * 1024;
// One read of a server fills at most this many messages.
constexpr std::size_t kPiecesPerRead = 16;
// The largest datagram one IPv4 packet carries.
constexpr std::size_t kMaxDatagram = 65507;
// A window never grows past this, whatever the program grants.
constexpr std::uint64_t kWindowCeiling = std::uint64_t{1} << 40;

std::string ErrorText(int error) {
  return std::strerror(error);
}

sockaddr_in RemoteAddress(const RelayKey& key) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr.s_addr, &key.address, 4);  // both in network order
  std::memcpy(&address.sin_port, &key.remote_port, 2);
  return address;
}

bool EpollAdd(int epoll_fd, int fd, std::uint32_t events, std::uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

int Listen(const std::string& address, std::uint16_t port, std::uint16_t* bound,
           std::string* error) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket: " + ErrorText(errno);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    *error = "listen on " + address + ":" + std::to_string(port) + ": " + ErrorText(errno);
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

struct PhoneRelay::Stream {
  // Every read reserves its whole room in these queues (up to the output mark plus a message,
  // or kStreamReadSize), and they empty after every small message: they keep their storage, or
  // each round trip would allocate and give back a few hundred kilobytes.
  static constexpr std::size_t kKeptCapacity = 512 * 1024;

  int fd = -1;
  bool flow = false;  // accepted on the flow-controlled port
  std::string peer;
  ByteQueue in{kKeptCapacity};
  ByteQueue out{kKeptCapacity};
  bool readable = false;
  bool writable = false;
};

struct PhoneRelay::Tcp {
  std::uint64_t id = 0;
  RelayKey key;
  int fd = -1;
  bool connecting = true;
  bool half_closed = false;    // the program closed its side: no more data from it
  bool write_shut = false;     // and the server has been told (SHUT_WR)
  bool server_closed = false;  // the server closed; waiting for what is held to be written
  bool readable = false;
  bool queued = false;  // in read_queue_
  ByteQueue to_server;
  // Port 4780 only: payload bytes the phone may still send the program for this key, and the
  // program may still send the phone; bytes the server took since the last grant.
  std::uint64_t send_window = kRelayInitialWindow;
  std::uint64_t receive_window = kRelayInitialWindow;
  std::uint64_t taken_since_grant = 0;
  std::uint64_t bytes_out = 0;  // written to the server
  std::uint64_t bytes_in = 0;   // read from the server
};

struct PhoneRelay::Udp {
  std::uint64_t id = 0;
  RelayKey key;
  int fd = -1;
  std::uint64_t last_use = 0;
  bool readable = false;
  bool queued = false;
};

PhoneRelay::PhoneRelay(RelayOptions options, RelayLog* log)
    : options_(std::move(options)), log_(log), next_id_(kFirstFlowId) {
  options_.read_size = std::clamp<std::uint32_t>(options_.read_size, 1, kMaxReadSize);
  options_.flow_read_size = std::clamp<std::uint32_t>(options_.flow_read_size, 1, kMaxReadSize);
}

PhoneRelay::~PhoneRelay() {
  for (auto& [id, tcp] : tcp_) ::close(tcp->fd);
  for (auto& [id, udp] : udp_) ::close(udp->fd);
  if (stream_) ::close(stream_->fd);
  for (int fd : {listen_fd_, flow_listen_fd_, epoll_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PhoneRelay::Start(std::string* error) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *error = "epoll: " + ErrorText(errno);
    return false;
  }
  listen_fd_ = Listen(options_.address, options_.port, &port_, error);
  if (listen_fd_ < 0) return false;
  if (options_.flow_port_enabled) {
    flow_listen_fd_ = Listen(options_.address, options_.flow_port, &flow_port_, error);
    if (flow_listen_fd_ < 0) return false;
  }
  // Listeners are level-triggered: a connection left in the backlog is seen again.
  if (!EpollAdd(epoll_fd_, listen_fd_, EPOLLIN, kListenId) ||
      (flow_listen_fd_ >= 0 && !EpollAdd(epoll_fd_, flow_listen_fd_, EPOLLIN, kFlowListenId))) {
    *error = "epoll: " + ErrorText(errno);
    return false;
  }
  std::string where = "listening on " + options_.address + ":" + std::to_string(port_);
  if (flow_listen_fd_ >= 0) where += " and, with flow control, :" + std::to_string(flow_port_);
  log_->Line(where);
  return true;
}

bool PhoneRelay::Run(int stop_fd) {
  if (!EpollAdd(epoll_fd_, stop_fd, EPOLLIN, kStopId)) {
    log_->Line("cannot watch the stop descriptor: " + ErrorText(errno));
    return false;
  }
  epoll_event events[kMaxEvents];
  bool stopping = false;
  while (!stopping) {
    const int n = ::epoll_pwait(epoll_fd_, events, kMaxEvents, more_work_ ? 0 : -1, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_->Line("epoll_pwait failed: " + ErrorText(errno));
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, stop_fd, nullptr);
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopId) {
        stopping = true;
      } else {
        Dispatch(events[i].data.u64, events[i].events);
      }
    }
    if (!stopping) Work();
    Publish();
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, stop_fd, nullptr);
  if (stream_) EndStream("the relay stops");
  Publish();
  return true;
}

RelayFigures PhoneRelay::figures() const {
  RelayFigures f;
  f.streams = published_streams_.load();
  f.tcp_connections = published_tcp_.load();
  f.udp_flows = published_udp_.load();
  f.held = published_held_.load();
  f.output = published_output_.load();
  f.input_waits = published_waits_.load();
  return f;
}

void PhoneRelay::Publish() {
  published_streams_.store(streams_);
  published_tcp_.store(tcp_.size());
  published_udp_.store(udp_.size());
  published_held_.store(held_);
  published_output_.store(stream_ ? stream_->out.size() : 0);
  published_waits_.store(input_waits_);
}

void PhoneRelay::Dispatch(std::uint64_t id, std::uint32_t events) {
  switch (id) {
    case kListenId:
      Accept(listen_fd_, false);
      return;
    case kFlowListenId:
      Accept(flow_listen_fd_, true);
      return;
    case kStreamId:
      if (!stream_) return;
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) stream_->readable = true;
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) stream_->writable = true;
      return;
    default:
      break;
  }
  if (auto it = tcp_.find(id); it != tcp_.end()) {
    Tcp& tcp = *it->second;
    if (tcp.connecting) {
      OnConnectEvent(tcp);
    } else {
      OnTcpEvent(tcp, events);
    }
    return;
  }
  if (auto it = udp_.find(id); it != udp_.end()) {
    it->second->readable = true;
    Queue(id);
  }
}

void PhoneRelay::Work() {
  more_work_ = false;
  for (int round = 0; round < kRoundsPerWakeUp; ++round) {
    bool moved = ReadStream();
    moved = HandleInput() || moved;
    moved = ReadServers() || moved;
    moved = FlushStream() || moved;
    if (!moved) return;
  }
  more_work_ = true;
}

// --- The stream -------------------------------------------------------------------------------

void PhoneRelay::Accept(int listen_fd, bool flow) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log_->Line("accept failed: " + ErrorText(errno));
    }
    return;
  }
  if (stream_) EndStream("replaced by a new stream");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (options_.limits.stream_send_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.limits.stream_send_buffer,
                 sizeof options_.limits.stream_send_buffer);
  }
  if (!EpollAdd(epoll_fd_, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, kStreamId)) {
    log_->Line("cannot watch a new stream: " + ErrorText(errno));
    ::close(fd);
    return;
  }
  stream_ = std::make_unique<Stream>();
  stream_->fd = fd;
  stream_->flow = flow;
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  stream_->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  ++streams_;
  log_->Line("stream from " + stream_->peer +
             (flow ? " on the flow-controlled port" : " on the relay port"));
}

void PhoneRelay::EndStream(const std::string& why) {
  if (!stream_) return;
  log_->Line("stream from " + stream_->peer + " ended: " + why);
  // The PC side has forgotten every connection of this stream.
  while (!tcp_.empty()) Abort(*tcp_.begin()->second, "reset: the stream ended", false);
  while (!udp_.empty()) CloseUdp(*udp_.begin()->second, "closed: the stream ended");
  ::close(stream_->fd);
  stream_.reset();
  read_queue_.clear();
  ForgetClosed();
  input_waits_ = false;
}

bool PhoneRelay::ReadStream() {
  if (!stream_ || !stream_->readable) return false;
  bool moved = false;
  while (stream_ && stream_->readable && stream_->in.size() < kInputLimit) {
    const std::size_t want = std::min(kStreamReadSize, kInputLimit - stream_->in.size());
    const ssize_t got = ::recv(stream_->fd, stream_->in.Reserve(want), want, 0);
    if (got > 0) {
      stream_->in.Commit(static_cast<std::size_t>(got));
      moved = true;
    } else if (got == 0) {
      EndStream("closed by the program");
      return true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      stream_->readable = false;
    } else if (errno != EINTR) {
      EndStream("read failed: " + ErrorText(errno));
      return true;
    }
  }
  return moved;
}

bool PhoneRelay::HandleInput() {
  bool moved = false;
  while (stream_ && !input_waits_ && stream_->out.size() <= options_.limits.output_limit) {
    ProgramMessage message;
    const ProgramParse parse =
        ParseProgramMessage(stream_->in.data(), stream_->in.size(), &message);
    if (parse == ProgramParse::kNeedMore) break;
    if (parse == ProgramParse::kInvalid) {
      EndStream("a malformed message");
      return true;
    }
    const Handled handled = Handle(message);
    if (handled == Handled::kEnd) return true;
    if (handled == Handled::kWait) {
      input_waits_ = true;
      break;
    }
    stream_->in.Consume(message.size);
    moved = true;
  }
  return moved;
}

PhoneRelay::Handled PhoneRelay::Handle(const ProgramMessage& message) {
  switch (message.protocol) {
    case kRelayProtocolUdp:
      SendUdp(message);
      return Handled::kDone;
    case kRelayProtocolGrant: {
      if (!stream_->flow) {
        EndStream("a grant on the relay port, which has no flow control");
        return Handled::kEnd;
      }
      auto it = tcp_keys_.find(message.key);
      if (it == tcp_keys_.end()) return Handled::kDone;  // for a connection already gone
      Tcp& tcp = *tcp_.at(it->second);
      tcp.send_window = std::min(tcp.send_window + message.grant, kWindowCeiling);
      if (tcp.readable) Queue(tcp.id);
      return Handled::kDone;
    }
    default:
      return HandleTcp(message);
  }
}

PhoneRelay::Handled PhoneRelay::HandleTcp(const ProgramMessage& message) {
  const RelayKey& key = message.key;
  auto it = tcp_keys_.find(key);
  if (message.close) {
    if (it == tcp_keys_.end()) {
      log_->Connection(key, "close for no open connection ignored");
      return Handled::kDone;
    }
    Tcp& tcp = *tcp_.at(it->second);
    if (tcp.connecting) {
      // The host cannot have finished before the phone connected: this close is a reset.
      Abort(tcp, "reset by the program before it was connected");
    } else if (tcp.half_closed) {
      Abort(tcp, "reset by the program");
    } else {
      tcp.half_closed = true;
      log_->Connection(key, "half-closed by the program (" + std::to_string(tcp.bytes_out) +
                                " bytes out so far)");
      AfterDrain(tcp);
    }
    return Handled::kDone;
  }

  if (it == tcp_keys_.end()) {
    auto closed = closed_keys_.find(key);
    if (message.payload_length > 0 && closed != closed_keys_.end()) {
      // One line for the first; a PC with much in flight may send many more.
      if (closed->second.messages++ == 0) {
        log_->Connection(key, std::to_string(message.payload_length) +
                                  " bytes for a connection already closed dropped");
      }
      closed->second.bytes += message.payload_length;
      return Handled::kDone;
    }
    if (closed != closed_keys_.end()) ForgetClosed(key);
    Open(message);
    return Handled::kDone;
  }
  // An empty message for a connection the phone has is a SYN repeated: nothing to do.
  if (message.payload_length == 0) return Handled::kDone;
  Tcp& tcp = *tcp_.at(it->second);
  if (tcp.half_closed) {
    log_->Connection(
        key, std::to_string(message.payload_length) + " bytes after the program's close dropped");
    return Handled::kDone;
  }
  if (stream_->flow && message.payload_length > tcp.receive_window) {
    EndStream(key.Describe() + " sent " + std::to_string(message.payload_length) +
              " bytes beyond its window of " + std::to_string(tcp.receive_window));
    return Handled::kEnd;
  }
  // Past a bound the message waits for the servers to take bytes; a queue that is empty always
  // takes one, so that every message moves in the end.
  const std::size_t held_here = tcp.to_server.size();
  if (held_here > 0 && ((!stream_->flow && held_here + message.payload_length >
                                               options_.limits.held_per_connection) ||
                        held_ + message.payload_length > options_.limits.held_in_all)) {
    return Handled::kWait;
  }
  if (stream_->flow) tcp.receive_window -= message.payload_length;
  WriteToServer(tcp, message.payload, message.payload_length);
  return Handled::kDone;
}

bool PhoneRelay::FlushStream() {
  if (!stream_ || stream_->out.empty() || !stream_->writable) return false;
  bool moved = false;
  while (stream_ && !stream_->out.empty()) {
    const ssize_t sent =
        ::send(stream_->fd, stream_->out.data(), stream_->out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      stream_->out.Consume(static_cast<std::size_t>(sent));
      moved = true;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stream_->writable = false;
      break;
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      EndStream("write failed: " + ErrorText(errno));
      return true;
    }
  }
  return moved;
}

void PhoneRelay::Emit(const RelayKey& key, std::uint8_t kind) {
  if (!stream_) return;
  PutPhoneHeader(stream_->out.Reserve(kRelayHeaderSize), key, kind, 0);
  stream_->out.Commit(kRelayHeaderSize);
}

void PhoneRelay::EmitGrant(const RelayKey& key, std::uint32_t bytes) {
  if (!stream_) return;
  constexpr std::size_t kSize = kRelayHeaderSize + kRelayGrantLength;
  BuildPhoneGrant(key, bytes, stream_->out.Reserve(kSize));
  stream_->out.Commit(kSize);
}

// --- TCP connections --------------------------------------------------------------------------

void PhoneRelay::Open(const ProgramMessage& message) {
  const RelayKey& key = message.key;
  if (tcp_.size() >= options_.limits.tcp_connections) {
    log_->Connection(key, "refused: " + std::to_string(tcp_.size()) + " connections open");
    Emit(key, RelayClosed);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_->Connection(key, "open failed: " + ErrorText(errno));
    Emit(key, RelayClosed);
    return;
  }
  // The host's own stack already gathers small writes; the phone passes each on at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto tcp = std::make_unique<Tcp>();
  tcp->id = next_id_++;
  tcp->key = key;
  tcp->fd = fd;
  const sockaddr_in address = RemoteAddress(key);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) {
    log_->Connection(key, "connect failed: " + ErrorText(errno));
    ::close(fd);
    RememberClosed(key);
    Emit(key, RelayClosed);
    return;
  }
  if (!EpollAdd(epoll_fd_, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, tcp->id)) {
    log_->Connection(key, "cannot watch the socket: " + ErrorText(errno));
    ::close(fd);
    Emit(key, RelayClosed);
    return;
  }
  log_->Connection(key, "open");
  Tcp& placed = *tcp_.emplace(tcp->id, std::move(tcp)).first->second;
  tcp_keys_[key] = placed.id;
  if (stream_->flow) placed.receive_window -= message.payload_length;
  // The SYN's own payload, if any, waits for the connection.
  placed.to_server.Append(message.payload, message.payload_length);
  held_ += message.payload_length;
  if (rc == 0) OnConnectEvent(placed);
}

void PhoneRelay::OnConnectEvent(Tcp& tcp) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    // Still connecting when the edge was for something else.
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (::getpeername(tcp.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return;
  }
  if (error != 0) {
    log_->Connection(tcp.key, "connect failed: " + ErrorText(error));
    const RelayKey key = tcp.key;
    Forget(tcp);
    Emit(key, RelayClosed);
    return;
  }
  tcp.connecting = false;
  log_->Connection(tcp.key, "connected");
  Emit(tcp.key, RelayConnected);
  // Whatever came before the edges below is read or written now.
  tcp.readable = true;
  Queue(tcp.id);
  WriteToServer(tcp, nullptr, 0);
}

void PhoneRelay::OnTcpEvent(Tcp& tcp, std::uint32_t events) {
  if ((events & EPOLLERR) != 0 && !CanRead(tcp)) {
    // A connection whose window is shut is not read, so the error would wait for a grant. (A
    // hang-up alone is both sides closed in order: what the server sent is still read.)
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    Abort(tcp, "reset by the remote end" + (error ? ": " + ErrorText(error) : std::string()));
    return;
  }
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    if (!WriteToServer(tcp, nullptr, 0)) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
    tcp.readable = true;
    Queue(tcp.id);
  }
}

bool PhoneRelay::WriteToServer(Tcp& tcp, const std::uint8_t* bytes, std::size_t length) {
  const std::uint64_t id = tcp.id;  // `tcp` may be gone at the end
  if (tcp.connecting) {
    tcp.to_server.Append(bytes, length);
    held_ += length;
    return true;
  }
  // What is held goes first.
  while (!tcp.to_server.empty()) {
    const ssize_t sent = ::send(tcp.fd, tcp.to_server.data(), tcp.to_server.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      tcp.to_server.Consume(static_cast<std::size_t>(sent));
      held_ -= static_cast<std::size_t>(sent);
      input_waits_ = false;  // whatever waited may fit now
      Taken(tcp, static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      tcp.to_server.Append(bytes, length);
      held_ += length;
      return true;
    } else {
      Abort(tcp, "write to the remote end failed: " + ErrorText(sent < 0 ? errno : EPIPE));
      return false;
    }
  }
  std::size_t at = 0;
  while (at < length) {
    const ssize_t sent = ::send(tcp.fd, bytes + at, length - at, MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      Taken(tcp, static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      Abort(tcp, "write to the remote end failed: " + ErrorText(sent < 0 ? errno : EPIPE));
      return false;
    }
  }
  tcp.to_server.Append(bytes + at, length - at);
  held_ += length - at;
  if (tcp.to_server.empty()) AfterDrain(tcp);
  return tcp_.count(id) != 0;
}

void PhoneRelay::Taken(Tcp& tcp, std::size_t bytes) {
  tcp.bytes_out += bytes;
  if (!stream_ || !stream_->flow) return;
  tcp.taken_since_grant += bytes;
  if (tcp.taken_since_grant >= kRelayInitialWindow / 2) {
    EmitGrant(tcp.key, static_cast<std::uint32_t>(tcp.taken_since_grant));
    tcp.receive_window += tcp.taken_since_grant;
    tcp.taken_since_grant = 0;
  }
}

void PhoneRelay::AfterDrain(Tcp& tcp) {
  if (!tcp.to_server.empty() || tcp.connecting) return;
  if (tcp.server_closed) {
    Finish(tcp, "closed by the remote end");
    return;
  }
  if (tcp.half_closed && !tcp.write_shut) {
    tcp.write_shut = true;
    if (::shutdown(tcp.fd, SHUT_WR) != 0) {
      Abort(tcp, "shutting the write side down failed: " + ErrorText(errno));
    }
  }
}

bool PhoneRelay::CanRead(const Tcp& tcp) const {
  return !tcp.connecting && !tcp.server_closed &&
         (!stream_ || !stream_->flow || tcp.send_window > 0);
}

bool PhoneRelay::ReadTcp(Tcp& tcp) {
  // One read fills several messages straight in the output queue, a header's room left before
  // each payload: a read for every 1460 bytes would cost more than the relaying itself.
  const bool flow = stream_->flow;
  const std::uint64_t budget = flow ? tcp.send_window : ~std::uint64_t{0};
  const std::size_t piece = static_cast<std::size_t>(
      std::min<std::uint64_t>(flow ? options_.flow_read_size : options_.read_size, budget));
  if (piece == 0) return false;  // a shut window: CanRead keeps such a connection out of turn
  const std::size_t stride = kRelayHeaderSize + piece;
  const std::size_t room = options_.limits.output_mark - stream_->out.size();
  std::size_t pieces = std::clamp<std::size_t>(room / stride, 1, kPiecesPerRead);
  if (flow)
    pieces = std::min<std::size_t>(pieces, static_cast<std::size_t>((budget + piece - 1) / piece));
  std::uint8_t* base = stream_->out.Reserve(pieces * stride);
  iovec parts[kPiecesPerRead];
  std::uint64_t left = budget;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, left));
    parts[i] = {base + i * stride + kRelayHeaderSize, length};
    left -= length;
  }
  msghdr read{};
  read.msg_iov = parts;
  read.msg_iovlen = pieces;
  const ssize_t got = ::recvmsg(tcp.fd, &read, 0);
  if (got > 0) {
    // The parts fill in order, so the messages lie back to back up to the last one's end.
    std::size_t rest = static_cast<std::size_t>(got), used = 0;
    for (std::size_t i = 0; rest > 0; ++i) {
      const std::size_t n = std::min(parts[i].iov_len, rest);
      PutPhoneHeader(base + i * stride, tcp.key, RelayTcpData, static_cast<std::uint32_t>(n));
      used = i * stride + kRelayHeaderSize + n;
      rest -= n;
    }
    stream_->out.Commit(used);
    tcp.bytes_in += static_cast<std::uint64_t>(got);
    if (flow) tcp.send_window -= static_cast<std::uint64_t>(got);
    return true;
  }
  if (got == 0) {
    tcp.readable = false;
    tcp.server_closed = true;
    if (tcp.to_server.empty()) {
      Finish(tcp, "closed by the remote end");
    } else {
      // What the phone holds for the server is written first; the server may still read.
      AfterDrain(tcp);
    }
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    tcp.readable = false;
    return false;
  }
  if (errno == EINTR) return true;
  Abort(tcp, (errno == ECONNRESET ? std::string("reset by the remote end")
                                  : "read from the remote end failed: " + ErrorText(errno)));
  return true;
}

void PhoneRelay::Finish(Tcp& tcp, const std::string& why) {
  log_->Connection(tcp.key, why + " (" + std::to_string(tcp.bytes_out) + " bytes out, " +
                                std::to_string(tcp.bytes_in) + " in)");
  const RelayKey key = tcp.key;
  Forget(tcp);
  Emit(key, RelayClosed);
}

void PhoneRelay::Abort(Tcp& tcp, const std::string& why, bool tell) {
  log_->Connection(tcp.key, why + " (" + std::to_string(tcp.bytes_out) + " bytes out, " +
                                std::to_string(tcp.bytes_in) + " in)");
  // No lingering: closing now sends the server a reset.
  const linger abort_now{1, 0};
  ::setsockopt(tcp.fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  const RelayKey key = tcp.key;
  Forget(tcp);
  if (tell) Emit(key, RelayClosed);
}

void PhoneRelay::Forget(Tcp& tcp) {
  held_ -= tcp.to_server.size();
  input_waits_ = false;
  ::close(tcp.fd);  // also leaves the epoll set
  RememberClosed(tcp.key);
  tcp_keys_.erase(tcp.key);
  tcp_.erase(tcp.id);  // `tcp` is gone from here on; its id may still be in read_queue_
}

void PhoneRelay::RememberClosed(const RelayKey& key) {
  Dropped& entry = closed_keys_[key];
  entry.closed_at = ++closes_;
  closed_order_.emplace_back(key, entry.closed_at);
  while (closed_keys_.size() > options_.limits.closed_keys ||
         closed_order_.size() > 2 * options_.limits.closed_keys) {
    const auto [oldest, closed_at] = closed_order_.front();
    closed_order_.pop_front();
    auto it = closed_keys_.find(oldest);
    // A key opened since, or closed again later, has no entry or a newer place.
    if (it == closed_keys_.end() || it->second.closed_at != closed_at) continue;
    SayDropped(oldest, it->second);
    closed_keys_.erase(it);
  }
}

void PhoneRelay::ForgetClosed(const RelayKey& key) {
  auto it = closed_keys_.find(key);
  if (it == closed_keys_.end()) return;
  SayDropped(key, it->second);
  closed_keys_.erase(it);  // its place in closed_order_ is skipped when its turn comes
}

void PhoneRelay::ForgetClosed() {
  for (const auto& [key, dropped] : closed_keys_) SayDropped(key, dropped);
  closed_keys_.clear();
  closed_order_.clear();
}

void PhoneRelay::SayDropped(const RelayKey& key, const Dropped& dropped) {
  if (dropped.messages > 1) {
    log_->Connection(key, std::to_string(dropped.bytes) + " bytes in " +
                              std::to_string(dropped.messages) +
                              " messages for the connection already closed dropped in all");
  }
}

// --- Reading the servers ----------------------------------------------------------------------

void PhoneRelay::Queue(std::uint64_t id) {
  if (auto it = tcp_.find(id); it != tcp_.end()) {
    Tcp& tcp = *it->second;
    if (!tcp.queued && tcp.readable && CanRead(tcp)) {
      tcp.queued = true;
      read_queue_.push_back(id);
    }
  } else if (auto u = udp_.find(id); u != udp_.end()) {
    if (!u->second->queued && u->second->readable) {
      u->second->queued = true;
      read_queue_.push_back(id);
    }
  }
}

bool PhoneRelay::ReadServers() {
  bool moved = false;
  // Each socket in turn gives one message, so that a busy server cannot keep the others out.
  while (stream_ && !read_queue_.empty() && stream_->out.size() < options_.limits.output_mark) {
    const std::uint64_t id = read_queue_.front();
    read_queue_.pop_front();
    if (auto it = tcp_.find(id); it != tcp_.end()) {
      Tcp& tcp = *it->second;
      tcp.queued = false;
      if (!tcp.readable || !CanRead(tcp)) continue;
      moved = ReadTcp(tcp) || moved;
      Queue(id);  // again at the back while it may have more (a no-op once it is gone)
    } else if (auto u = udp_.find(id); u != udp_.end()) {
      u->second->queued = false;
      moved = ReadUdp(*u->second) || moved;
      Queue(id);
    }
  }
  return moved;
}

// --- UDP --------------------------------------------------------------------------------------

void PhoneRelay::SendUdp(const ProgramMessage& message) {
  const RelayKey& key = message.key;
  auto it = udp_keys_.find(key);
  if (it == udp_keys_.end()) {
    if (udp_.size() >= options_.limits.udp_flows) {
      auto oldest = udp_.begin();
      for (auto f = udp_.begin(); f != udp_.end(); ++f) {
        if (f->second->last_use < oldest->second->last_use) oldest = f;
      }
      CloseUdp(*oldest->second,
               "udp closed: the least recently used of " + std::to_string(udp_.size()));
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in address = RemoteAddress(key);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      log_->Connection(key, "udp cannot be sent: " + ErrorText(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    auto udp = std::make_unique<Udp>();
    udp->id = next_id_++;
    udp->key = key;
    udp->fd = fd;
    if (!EpollAdd(epoll_fd_, fd, EPOLLIN | EPOLLET, udp->id)) {
      log_->Connection(key, "udp cannot be watched: " + ErrorText(errno));
      ::close(fd);
      return;
    }
    log_->Connection(key, "udp opened");
    udp_keys_[key] = udp->id;
    it = udp_keys_.find(key);
    udp_.emplace(udp->id, std::move(udp));
  }
  Udp& udp = *udp_.at(it->second);
  udp.last_use = ++udp_clock_;
  if (::send(udp.fd, message.payload, message.payload_length, MSG_NOSIGNAL) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK) {
    // A datagram may be lost; the log says why, once per datagram that could not go.
    log_->Connection(key, "udp send failed: " + ErrorText(errno));
  }
}

bool PhoneRelay::ReadUdp(Udp& udp) {
  std::uint8_t* at = stream_->out.Reserve(kRelayHeaderSize + kMaxDatagram);
  const ssize_t got = ::recv(udp.fd, at + kRelayHeaderSize, kMaxDatagram, 0);
  if (got >= 0) {
    PutPhoneHeader(at, udp.key, RelayUdpDatagram, static_cast<std::uint32_t>(got));
    stream_->out.Commit(kRelayHeaderSize + static_cast<std::size_t>(got));
    udp.last_use = ++udp_clock_;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    udp.readable = false;
    return false;
  }
  // An ICMP error of an earlier datagram (nothing listens there): the flow stays.
  return true;
}

void PhoneRelay::CloseUdp(Udp& udp, const std::string& why) {
  log_->Connection(udp.key, why);
  ::close(udp.fd);
  udp_keys_.erase(udp.key);
  udp_.erase(udp.id);
}

}  // namespace kavlen::phone
