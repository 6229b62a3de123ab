/*
 * Runs a relay inside the test process and surrounds it with real loopback peers. ProgramSide
 * writes messages to the relay's stream and cuts the replies back out of it, while Server and
 * UdpEcho play the remote hosts the relay connects to. The relay, each server's accept loop and
 * each accepted connection have threads of their own; what they share with the test is guarded by
 * mutexes or is atomic. Destructors first tell a thread to stop, then join it, and only then close
 * the descriptors it used. Waits are measured against steady_clock deadlines or condition variable
 * timeouts.
 */
#include "tests/phone/support/relay_harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace kavlen::phone::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a bound socket and stores its port in host order. On failure it returns -1 and leaves
// `*port` as it was.
int ListenLoopback(int type, std::uint16_t* port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    // Set before listen, so that accepted sockets start with it.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // The port stays zero, which asks the kernel for a free one; getsockname below finds out which
  // it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Clamped at 0 because poll takes a negative timeout as "wait for ever": a deadline already passed
// must give an immediate look instead.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// send may take only part of the bytes, so the loop goes on from `done`. An empty string succeeds
// without touching the socket.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has gone away gives an EPIPE error; the default SIGPIPE would
    // end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

// The deadline covers the whole read, so a peer that keeps trickling data cannot extend it. Bytes
// received before an error or timeout stay in `into`; a null `into` drops them.
int ReadToEnd(int fd, std::string* into, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return ETIMEDOUT;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (into) into->append(buffer, static_cast<std::size_t>(got));
  }
}

// A linear congruential generator modulo 2^32. Seed 0 starts x at 1, the first step makes it
// 0x41C67EA6, and the first byte is 0x41. The top byte is taken because the low bits of such a
// generator repeat after very short periods.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Nothing reserves the port after the close, so it suits a connection attempt made soon
// afterwards.
std::uint16_t UnusedTcpPort() {
  std::uint16_t port = 0;
  const int fd = ListenLoopback(SOCK_STREAM, &port);
  ::close(fd);
  return port;
}

// ---- LogLines

void LogLines::Add(const std::string& line) {
  {
    // The lock ends before the notification, so a woken waiter can take the mutex at once.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  changed_.notify_all();
}

bool LogLines::WaitFor(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a line logged before the call counts as well. Each
  // wake-up searches all lines from the start.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool LogLines::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LogLines::All() const {
  std::string all;
  // Works on the copy from Lines(), which does its own locking; holding mutex_ here as well would
  // deadlock, as std::mutex is not recursive.
  for (const std::string& line : Lines()) all += line + "\n";
  return all;
}

// ---- RunningRelay

RunningRelay::RunningRelay(RelayOptions options) {
  // The caller's address and ports are overridden, so relays in tests running side by side do not
  // collide. Other options pass through unchanged.
  options.address = "127.0.0.1";
  options.port = 0;
  options.flow_port = 0;
  // The callback writes to log_, which is declared before relay_log_ and relay_ and so outlives
  // both on destruction.
  relay_log_ = std::make_unique<RelayLog>([this](const std::string& line) { log_.Add(line); });
  relay_ = std::make_unique<PhoneRelay>(std::move(options), relay_log_.get());
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string error;
  // Start runs on the constructing thread, so ok() is settled when the constructor returns. After
  // a failure no thread exists and the reason is in the log; the reason is empty if it was the
  // eventfd that failed.
  if (stop_fd_ < 0 || !relay_->Start(&error)) {
    log_.Add("start failed: " + error);
    return;
  }
  ok_ = true;
  thread_ = std::thread([this] { relay_->Run(stop_fd_); });
}

// The eventfd write, which must be 8 bytes, asks Run to return. Only after the join may the relay
// and the descriptor go, since the thread uses both. After a failed start there is nothing to
// join.
RunningRelay::~RunningRelay() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  relay_.reset();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool RunningRelay::WaitFigures(const std::function<bool(const RelayFigures&)>& condition,
                               int timeout_ms) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is evaluated before the clock is looked at, so figures that already fit succeed
  // even with a timeout of 0.
  while (!condition(relay_->figures())) {
    if (Clock::now() >= deadline) return false;
    // A look at the relay's published state each millisecond: the state is what is waited on.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 1);
  }
  return true;
}

// ---- ProgramSide

std::string ProgramMessageBytes(const RelayKey& key, std::uint8_t protocol,
                                const std::string& payload) {
  // The header carries the payload's length, without the header itself. An empty payload gives a
  // message of kRelayHeaderSize bytes.
  std::string m(kRelayHeaderSize + payload.size(), '\0');
  PutRelayHeader(reinterpret_cast<std::uint8_t*>(m.data()),
                 static_cast<std::uint32_t>(payload.size()), key, protocol);
  m.replace(kRelayHeaderSize, payload.size(), payload);
  return m;
}

std::string RelayCloseBytes(const RelayKey& key) {
  std::string m(kRelayHeaderSize, '\0');
  BuildRelayClose(key, reinterpret_cast<std::uint8_t*>(m.data()));
  return m;
}

ProgramSide::~ProgramSide() {
  Close();
}

// Any earlier connection is closed first, so one object can connect repeatedly. After a failed
// connect the descriptor is kept until the next Close.
bool ProgramSide::Connect(std::uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  address.sin_port = htons(port);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void ProgramSide::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProgramSide::Send(const std::string& bytes) {
  return SendAll(fd_, bytes);
}

// On the wire the same as Data: a TCP message for the key, by default without payload. The two
// names only tell the reader of a test what is meant.
bool ProgramSide::Open(const RelayKey& key, const std::string& payload) {
  return Send(ProgramMessageBytes(key, kRelayProtocolTcp, payload));
}

bool ProgramSide::Data(const RelayKey& key, const std::string& payload) {
  return Send(ProgramMessageBytes(key, kRelayProtocolTcp, payload));
}

bool ProgramSide::CloseKey(const RelayKey& key) {
  return Send(RelayCloseBytes(key));
}

bool ProgramSide::Grant(const RelayKey& key, std::uint32_t bytes) {
  std::string m(kProgramGrantSize, '\0');
  BuildProgramGrant(key, bytes, reinterpret_cast<std::uint8_t*>(m.data()));
  return Send(m);
}

bool ProgramSide::Datagram(const RelayKey& key, const std::string& payload) {
  return Send(ProgramMessageBytes(key, kRelayProtocolUdp, payload));
}

// Bytes already held are parsed before the socket is read, because one recv can bring several
// messages or only part of one. What follows the returned message stays in pending_ for the next
// call.
std::optional<Message> ProgramSide::Next(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    PhoneMessage parsed;
    // Taken afresh in each round, since the append below can move the string's storage.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending_.data());
    switch (ParsePhoneMessage(bytes, pending_.size(), 1 << 20, &parsed)) {
      case PhoneParse::kMessage: {
        Message m;
        m.key = parsed.key;
        m.kind = parsed.kind;
        m.grant = parsed.grant;
        // A grant carries its number in `grant`, so its payload is left empty.
        if (parsed.kind != RelayGrant) {
          m.payload.assign(reinterpret_cast<const char*>(parsed.payload), parsed.payload_length);
        }
        // Only now may the bytes go: the payload was copied out of the parsed message first.
        pending_.erase(0, parsed.size());
        return m;
      }
      case PhoneParse::kInvalid:
        // A malformed stream fails the test right here, even if the caller would accept getting no
        // message.
        ADD_FAILURE_AT(__FILE__, __LINE__);
        return std::nullopt;
      case PhoneParse::kNeedMore:
        break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MillisecondsLeft(deadline)) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// All messages read on the way share one deadline. The message that ends the wait is consumed and
// its payload is not handed out.
bool ProgramSide::WaitFor(std::uint8_t kind, const RelayKey& key, std::string* data,
                          int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::optional<Message> m = Next(MillisecondsLeft(deadline));
    if (!m) return false;
    // Tested before the data case, so waiting for RelayTcpData itself ends at the first such
    // message instead of collecting it.
    if (m->key == key && m->kind == kind) return true;
    if (m->key == key && m->kind == RelayTcpData && data != nullptr) {
      *data += m->payload;
      continue;
    }
    // Reached also by data for the awaited key when `data` is null. Keeping a message here does
    // not end the wait; a test that cares looks at unexpected().
    unexpected_.push_back(*m);
  }
}

bool ProgramSide::WaitClosedByPhone(int timeout_ms) {
  std::string rest;
  const int error = ReadToEnd(fd_, &rest, timeout_ms);
  // A reset counts as closed too: TCP sends one when a socket is closed with received data still
  // unread. A timeout does not count.
  return error == 0 || error == ECONNRESET;
}

// ---- Server

Server::Server(Serve serve, int receive_buffer) : serve_(std::move(serve)) {
  listen_fd_ = ListenLoopback(SOCK_STREAM, &port_, receive_buffer);
  // Started in the constructor's body, when every member the thread uses has been constructed,
  // including those declared after thread_.
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // the bound lets the destructor end the thread
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held while the descriptor is listed and its worker started. A worker that finishes at once
      // needs the same mutex to remove the entry, so it cannot get there before the entry exists.
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++served_;
          // Unlisted before the close: afterwards the kernel may give the same number to another
          // descriptor, which the destructor would then shut down by mistake.
          std::erase(open_, fd);
        }
        ::close(fd);
        changed_.notify_all();
      });
    }
  });
}

Server::~Server() {
  stopping_ = true;
  // Once the accept loop has ended, neither workers_ nor open_ gets new entries, so both can be
  // walked below.
  thread_.join();
  {
    // Connections still served end now: their reads and writes fail.
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown rather than close, because the worker still owns the descriptor and closes it
    // itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, which each worker needs to finish.
  for (std::thread& worker : workers_) worker.join();
  ::close(listen_fd_);
}

// `count` is the total since the server was made, not a number of further connections.
bool Server::WaitServed(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return served_ >= count; });
}

Server::Serve Server::Echo() {
  return [](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !SendAll(fd, std::string(buffer, static_cast<std::size_t>(got)))) return;
    }
  };
}

Server::Serve Server::SendThenClose(std::string bytes) {
  // The lambda keeps its own copy, so each connection is sent the full bytes.
  return [bytes](int fd) { SendAll(fd, bytes); };
}

Server::Serve Server::AnswerAfterEnd() {
  return [](int fd) {
    std::string got;
    // Silent on a timeout or error, so a connection that never ends its input gets no answer. An
    // end without any data is answered "read 0".
    if (ReadToEnd(fd, &got) != 0) return;
    SendAll(fd, "read " + std::to_string(got.size()));
  };
}

// ---- Gate

void Gate::Open() {
  {
    // Nothing closes the gate again, so later waits return true at once.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool Gate::Wait(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return open_; });
}

// ---- UdpEcho

UdpEcho::UdpEcho() {
  fd_ = ListenLoopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] {
    char buffer[65536];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      // Received 3 bytes into the buffer so that the prefix fits in front without moving the data:
      // "datagram" (8 bytes) goes back as 11.
      const ssize_t got = ::recvfrom(fd_, buffer + 3, sizeof buffer - 3, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
      // Only negative results are skipped; 0 is a valid empty datagram and is answered with a bare
      // "re:".
      if (got < 0) continue;
      std::memcpy(buffer, "re:", 3);
      ::sendto(fd_, buffer, static_cast<std::size_t>(got) + 3, 0,
               reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpEcho::~UdpEcho() {
  // The thread sees the flag within one 50 ms poll, and the socket is closed only after it has
  // ended.
  stopping_ = true;
  thread_.join();
  ::close(fd_);
}

}  // namespace kavlen::phone::testing
