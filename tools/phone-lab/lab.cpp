/*
 * Plays the device end of the ADB protocol over TCP, with shell, file sync and relay services
 * behind it. Run() is a single-threaded poll loop: bytes from a host gather in its Transport,
 * ReadTransport cuts them into messages, and HandleMessage passes each to the handler of its
 * command. Replies are queued by Send and written at the end of the turn. A stream has at most one
 * WRTE unacknowledged in each direction, and Pump and FlushForward keep to that. Other threads
 * reach the loop through Command(), and Start() must have succeeded before Run().
 */
#include "tools/phone-lab/lab.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/phone-lab/relay_counter.h"
#include "tools/phone-lab/sync_service.h"

namespace phonelab {
namespace {

// A transport is not read while a forwarded stream holds this much for its socket.
constexpr std::size_t kForwardBacklogLimit = 1024 * 1024;
// The receive buffer of a forwarded socket. adbd reads it one packet at a time as the host
// acknowledges; the kernel's own would grow to megabytes of the relay stream, read from the
// servers ahead of the host and sitting in front of every connection's next bytes: on port 4779
// a host whose queue for one connection is full could not get past them to the others.
constexpr int kForwardReceiveBuffer = 64 * 1024;
// How long the phone program may take to listen when the lab starts (more under an emulator).
constexpr int kProgramStartMs = 20000;

// Bytes with a consumed front, so that taking small pieces off a large buffer stays cheap.
class ByteQueue {
 public:
  // A view from View() points into this buffer, so it holds only until the next Append, Consume or
  // Clear.
  void Append(std::string_view bytes) { data_.append(bytes); }
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::string_view View() const { return std::string_view(data_).substr(head_); }
  // Moves the head instead of the bytes, and erases the front only once it passes 64 KiB and makes
  // up more than half of the buffer. With 150,000 bytes held, a consumed front of 70,000 stays in
  // place; at 80,000 it is erased and 70,000 bytes remain. `n` must not exceed size().
  void Consume(std::size_t n) {
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    } else if (head_ > 64 * 1024 && head_ * 2 > data_.size()) {
      data_.erase(0, head_);
      head_ = 0;
    }
  }
  void Clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::string data_;
  std::size_t head_ = 0;
};

// A descriptor with one owner, closed when the owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor is closed once.
  // HandleOpen depends on this when it moves a Stream into the map.
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Pads to eight digits: 4096 gives 0x00001000.
std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

// One service opened by the host, kept in Transport::streams under its local_id. Bytes for the
// host pass through `out` and Pump; on a relay stream the host's bytes pass through to_socket and
// FlushForward. Erasing the stream closes its socket.
struct PhoneLab::Stream {
  enum class Kind { kShell, kSync, kRelay };
  Kind kind = Kind::kShell;
  std::uint32_t local_id = 0;   // the lab's id
  std::uint32_t remote_id = 0;  // the host's id
  std::string service;
  ByteQueue out;               // bytes for the host not yet sent as WRTE
  bool awaiting_okay = false;  // a WRTE is out and the host has not acknowledged it
  bool close_after_output = false;
  std::unique_ptr<SyncSession> sync;

  // A forwarded stream: its socket in the phone, what waits to be written to it, and whether
  // the host's last WRTE is still to be acknowledged (once the socket has taken it).
  OwnedFd socket;
  // Set from the connect until SO_ERROR tells how it went. While it is set the host's OPEN is
  // still unanswered, so a WRTE on the stream is out of turn.
  bool connecting = false;
  ByteQueue to_socket;
  bool okay_owed = false;
  // Set at end of file or on a read error, so that Run no longer polls the socket for input.
  bool socket_ended = false;
  RelayCounter from_program{RelayCounter::Direction::kFromProgram};
  RelayCounter from_phone{RelayCounter::Direction::kFromPhone};
};

// One host connection. Message handlers do not erase it: they set `dead` with a reason, and
// ProcessQueued removes it at the top of a later turn, so references held while a message is
// handled stay valid.
struct PhoneLab::Transport {
  int id = 0;
  int fd = -1;
  std::string peer;
  ByteQueue in;
  ByteQueue out;
  // Set when the lab answers with its own CNXN; until then OPEN, OKAY, WRTE and CLSE from the host
  // have no effect.
  bool online = false;
  bool dead = false;
  std::string dead_reason;
  std::uint32_t version = kVersionMin;  // in force; until CNXN the lowest, which checks sums
  std::uint32_t max_payload = 0;        // largest payload the lab may send
  // Starts at 1, because 0 as the arg0 of a CLSE tells the host that no stream was opened. A
  // repeated CNXN clears the streams but lets this numbering go on.
  std::uint32_t next_local_id = 1;
  std::map<std::uint32_t, Stream> streams;

  // Authentication, when the lab requires it.
  bool authorised = false;
  std::string token;                        // the TOKEN awaiting a SIGNATURE; empty when none
  std::shared_ptr<const PhoneKey> offered;  // put to the phone's user, not yet allowed
  std::optional<std::chrono::steady_clock::time_point> allow_at;  // when the user allows it

  ~Transport() {
    streams.clear();  // relay sockets first
    if (fd >= 0) ::close(fd);
  }
};

// Says what the pollfd at the same index stands for. Transport and stream are named by id rather
// than by pointer, since handling an earlier descriptor of the same turn may have ended the
// stream.
struct PhoneLab::Slot {
  enum class Type { kListen, kWake, kControl, kTransport, kForward, kProgramReady, kProgramExit };
  Type type = Type::kListen;
  int transport = 0;
  std::uint32_t stream = 0;
};

// The application counts as running only if some package is installed, whatever app_running says.
// Without a relay_command program_ stays null, and relay streams connect to whatever listens at
// relay_address.
PhoneLab::PhoneLab(LabOptions options, LogSink log)
    : options_(std::move(options)), log_(std::move(log)) {
  for (const std::string& package : options_.installed) phone_.Install(package);
  phone_.SetAppRunning(options_.app_running && !options_.installed.empty());
  if (!options_.relay_command.empty()) {
    program_ = std::make_unique<RelayProgram>(options_.relay_command,
                                              [this](const std::string& line) { Log(line); });
  }
}

// Transports go first, so the host connections and forwarded sockets are closed before the relay
// program's object is destroyed.
PhoneLab::~PhoneLab() {
  transports_.clear();
  program_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (control_fd_ >= 0) ::close(control_fd_);
}

std::string PhoneLab::Banner() const {
  // The explicit length keeps the closing NUL as the ninth byte; built from the bare literal, the
  // string would stop after the eight visible ones.
  if (options_.old_device) return std::string("device::\0", 9);
  return "device::ro.product.name=kavlen_lab;ro.product.model=Phone_Lab;ro.product.device=lab;";
}

void PhoneLab::Log(const std::string& line) {
  if (log_) log_("phone-lab: " + line);
}

// `direction` is '<' for a message from the host and '>' for one to it. The arg0 of a CNXN is a
// protocol version and is shown in hex; elsewhere it is a stream id or a kind and is shown in
// decimal.
void PhoneLab::LogMessage(const Transport& transport, char direction, const Header& header,
                          std::string_view payload) {
  if (!options_.log_messages) return;
  const std::string arg0 = header.command == kCnxn ? Hex(header.arg0) : std::to_string(header.arg0);
  // An AUTH payload is a token, a signature or a key: never written to the log.
  const bool shown = !payload.empty() && header.command != kAuth;
  Log("#" + std::to_string(transport.id) + " " + direction + " " + CommandName(header.command) +
      " arg0=" + arg0 + " arg1=" + std::to_string(header.arg1) +
      " len=" + std::to_string(header.data_length) + " check=" + std::to_string(header.data_check) +
      (shown ? " \"" + Printable(payload) + "\"" : ""));
}

// Stops at the first failure with a reason in `error`; descriptors opened by then are left to the
// destructor. The `fail` helper reads errno, so it fits only directly after a failed system call.
// Hosts can connect as soon as the socket listens, but they wait in the backlog until Run()
// accepts them.
bool PhoneLab::Start(std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    return false;
  };
  for (const std::string& line : options_.trusted_keys) {
    std::string why;
    std::shared_ptr<const PhoneKey> key = PhoneKey::Parse(line, &why);
    if (!key) {
      *error = "trusted key: " + why;
      return false;
    }
    trusted_.push_back(std::move(key));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options_.address;
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail("socket");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind " + options_.address + ":" + std::to_string(options_.port));
  }
  if (::listen(listen_fd_, 8) != 0) return fail("listen");
  // With port 0 in the options the kernel picks a free port, so the one really bound is read back
  // for port_ and the log.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  runner_ = std::make_unique<ProgramRunner>(options_.folder);
  if (!runner_->Start(error)) return false;

  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail("eventfd");
  if (!options_.control_fifo.empty()) {
    // EEXIST is accepted so that a FIFO left from an earlier run can be used again.
    if (::mkfifo(options_.control_fifo.c_str(), 0600) != 0 && errno != EEXIST) {
      return fail("mkfifo " + options_.control_fifo);
    }
    // Opened for writing too, so that the last writer going away is not an endless hang-up.
    control_fd_ = ::open(options_.control_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) return fail("open " + options_.control_fifo);
  }

  // The running application listens before the device answers anything.
  if (program_ && phone_.AppRunning() && !options_.no_listener) {
    // Start blocks here until the program reports that it is ready, or fails after
    // kProgramStartMs. SyncRelayProgram, used later, does not wait and leaves the readiness
    // descriptor to the poll loop.
    if (!program_->Spawn(error) || !program_->WaitReady(kProgramStartMs, error)) return false;
  }

  std::string installed;
  for (const std::string& package : phone_.Installed()) {
    installed += (installed.empty() ? "" : ",") + package;
  }
  Log("listening on " + options_.address + ":" + std::to_string(port_));
  Log(std::string("device: ") + (options_.old_device ? "old" : "current") +
      ", installed: " + (installed.empty() ? "none" : installed) + ", relay application " +
      (phone_.AppRunning() ? "running" : "not running") +
      (options_.no_listener ? ", never listening on 4779" : ""));
  Log("pushed programs run in " + runner_->folder() + "/data/local/tmp; getprop gives ABI " +
      options_.shell.abi);
  if (options_.auth_required) {
    Log("authentication required: " + std::to_string(trusted_.size()) + " trusted key(s); " +
        (options_.auth_reject ? "offered keys are never allowed"
                              : "offered keys are allowed after " +
                                    std::to_string(options_.auth_accept_delay_ms) + " ms"));
  }
  return true;
}

// The command is queued before the eventfd is written, so the woken loop finds it. A command given
// before Start() has made the eventfd simply waits in the queue, and Run() takes it on its first
// turn.
void PhoneLab::Command(LabCommand command) {
  {
    std::lock_guard<std::mutex> lock(commands_mutex_);
    commands_.push_back(command);
  }
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }
}

// The queue is swapped out under the lock and applied without it, so other threads can add
// commands meanwhile. Dead transports are erased after the commands, which lets an unplug mark and
// remove its transports in the same call.
void PhoneLab::ProcessQueued() {
  std::deque<LabCommand> commands;
  {
    std::lock_guard<std::mutex> lock(commands_mutex_);
    commands.swap(commands_);
  }
  for (LabCommand command : commands) Apply(command);
  while (!pending_.empty()) {
    const LabCommand command = pending_.front();
    pending_.pop_front();
    Apply(command);
  }
  for (auto it = transports_.begin(); it != transports_.end();) {
    if (it->second->dead) {
      Log("#" + std::to_string(it->first) + " transport dropped: " + it->second->dead_reason);
      it = transports_.erase(it);
    } else {
      ++it;
    }
  }
}

// Changes state but does not erase transports, as it also runs between two descriptors of one
// turn. A stop only sets the flag that Run tests after ProcessQueued; the rest of the current turn
// is still handled.
void PhoneLab::Apply(LabCommand command) {
  switch (command) {
    case LabCommand::kStop:
      stopping_ = true;
      return;
    case LabCommand::kUnplug: {
      Log("unplug: dropping " + std::to_string(transports_.size()) + " transport(s)");
      // No CLSE is sent for the streams: the host sees its connection close, as with a pulled
      // cable.
      for (auto& [id, transport] : transports_) {
        transport->dead = true;
        transport->dead_reason = "unplugged";
      }
      return;
    }
    case LabCommand::kClse:
    case LabCommand::kQuit: {
      const bool quit = command == LabCommand::kQuit;
      Log(quit ? "relay application quits" : "relay application drops its relay connections");
      if (quit) {
        phone_.SetAppRunning(false);
        if (program_) program_->Terminate();
      }
      for (auto& [id, transport] : transports_) {
        // The ids are collected first because EndStream erases from the map being walked, which
        // would invalidate the loop's iterator.
        std::vector<std::uint32_t> relays;
        for (auto& [local_id, stream] : transport->streams) {
          if (stream.kind == Stream::Kind::kRelay) relays.push_back(local_id);
        }
        for (std::uint32_t local_id : relays) EndStream(*transport, local_id);
      }
      return;
    }
  }
}

// Counts relay messages of both directions over all transports. A switch is queued in pending_
// rather than applied here, because the callers still hold a Stream that Apply could erase. Each
// switch fires once: with clse_after at 3, the third message queues the CLSE and the fourth does
// nothing more.
void PhoneLab::CountRelayMessage() {
  ++relay_messages_;
  if (options_.clse_after && !clse_fired_ && relay_messages_ >= *options_.clse_after) {
    clse_fired_ = true;
    Log("switch: CLSE after " + std::to_string(relay_messages_) + " relay messages");
    pending_.push_back(LabCommand::kClse);
  }
  if (options_.unplug_after && !unplug_fired_ && relay_messages_ >= *options_.unplug_after) {
    unplug_fired_ = true;
    Log("switch: unplug after " + std::to_string(relay_messages_) + " relay messages");
    pending_.push_back(LabCommand::kUnplug);
  }
}

// Each turn applies commands, allows keys that are due, builds the poll set afresh from the
// current state, handles what is ready and then writes the queued replies. Rebuilding the set
// means that a handler changes what is watched just by changing the stream's or transport's
// fields.
void PhoneLab::Run() {
  std::vector<pollfd> fds;
  std::vector<Slot> slots;
  while (true) {
    ProcessQueued();
    if (stopping_) break;
    for (const std::string& line : runner_->Reap()) Log("program " + line);
    const int timeout_ms = AllowDueKeys();
    fds.clear();
    slots.clear();
    auto watch = [&](int fd, short events, Slot slot) {
      fds.push_back({fd, events, 0});
      slots.push_back(slot);
    };
    auto slot_of = [](Slot::Type type, int transport = 0, std::uint32_t stream = 0) {
      Slot slot;
      slot.type = type;
      slot.transport = transport;
      slot.stream = stream;
      return slot;
    };
    watch(listen_fd_, POLLIN, slot_of(Slot::Type::kListen));
    watch(wake_fd_, POLLIN, slot_of(Slot::Type::kWake));
    if (control_fd_ >= 0) watch(control_fd_, POLLIN, slot_of(Slot::Type::kControl));
    if (program_ && program_->ready_fd() >= 0) {
      watch(program_->ready_fd(), POLLIN, slot_of(Slot::Type::kProgramReady));
    }
    if (program_ && program_->exit_fd() >= 0) {
      watch(program_->exit_fd(), POLLIN, slot_of(Slot::Type::kProgramExit));
    }
    for (auto& [id, transport] : transports_) {
      // A transport with a full forwarding queue is not polled for input, so TCP flow control
      // slows the host. POLLOUT is asked for only while output waits; a writable socket would
      // otherwise end every poll at once.
      const short reading = ForwardBacklogged(*transport) ? 0 : POLLIN;
      watch(transport->fd, static_cast<short>(reading | (transport->out.empty() ? 0 : POLLOUT)),
            slot_of(Slot::Type::kTransport, id));
      for (auto& [local_id, stream] : transport->streams) {
        if (stream.socket.get() < 0) continue;
        short events = 0;
        if (stream.connecting || !stream.to_socket.empty()) events |= POLLOUT;
        // One WRTE at a time toward the host, as adbd reads its local socket.
        if (!stream.connecting && !stream.socket_ended && !stream.awaiting_okay &&
            stream.out.empty()) {
          events |= POLLIN;
        }
        // A socket watched for nothing would still report a hang-up at every turn.
        if (events != 0) {
          watch(stream.socket.get(), events, slot_of(Slot::Type::kForward, id, local_id));
        }
      }
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const Slot& slot = slots[i];
      switch (slot.type) {
        case Slot::Type::kListen:
          Accept();
          break;
        case Slot::Type::kWake: {
          std::uint64_t count;
          [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
          break;
        }
        case Slot::Type::kControl:
          ReadControl();
          break;
        case Slot::Type::kTransport: {
          auto it = transports_.find(slot.transport);
          // An unplug applied earlier in this turn may have marked the transport dead while its
          // descriptor was already reported, so this is tested again before use.
          if (it == transports_.end() || it->second->dead) break;
          if ((revents & POLLOUT) != 0) WriteTransport(*it->second);
          if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !it->second->dead) {
            ReadTransport(*it->second);
          }
          break;
        }
        case Slot::Type::kForward: {
          auto it = transports_.find(slot.transport);
          if (it == transports_.end() || it->second->dead) break;
          auto stream = it->second->streams.find(slot.stream);
          // The stream may have ended since the poll, for example by a CLSE from the host handled
          // just before.
          if (stream == it->second->streams.end() || stream->second.socket.get() < 0) break;
          OnForwardReady(*it->second, stream->second, revents);
          break;
        }
        case Slot::Type::kProgramReady:
          if (program_) program_->OnReadyReadable();
          break;
        case Slot::Type::kProgramExit:
          // A program that ended on its own is an application that no longer runs.
          if (program_ && program_->OnExit()) phone_.SetAppRunning(false);
          // If the exit cleared the running state this does nothing. If the application counts as
          // running again, for instance started anew while its old program was still ending, a new
          // program is spawned.
          SyncRelayProgram();
          break;
      }
      // Switches that fired while handling take effect before the next descriptor.
      while (!pending_.empty()) {
        const LabCommand command = pending_.front();
        pending_.pop_front();
        Apply(command);
      }
    }
    FlushTransports();
  }
  // Connections are closed before the relay program is stopped, so its clients are gone by then.
  transports_.clear();
  if (program_) program_->Stop(5000);
  Log("stopped");
}

// Reads up to 256 bytes and keeps an unfinished line for the next call: "cl" followed by "se\n"
// gives the one command "clse". Commands go to pending_, which Run drains right after this
// returns. More than 4096 bytes without a newline are thrown away, which bounds the buffer.
void PhoneLab::ReadControl() {
  char buffer[256];
  const ssize_t got = ::read(control_fd_, buffer, sizeof buffer);
  if (got <= 0) return;
  control_buffer_.append(buffer, static_cast<std::size_t>(got));
  std::size_t newline;
  while ((newline = control_buffer_.find('\n')) != std::string::npos) {
    std::string line = control_buffer_.substr(0, newline);
    control_buffer_.erase(0, newline + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    Log("control: " + line);
    if (line == "clse") {
      pending_.push_back(LabCommand::kClse);
    } else if (line == "quit") {
      pending_.push_back(LabCommand::kQuit);
    } else if (line == "unplug") {
      pending_.push_back(LabCommand::kUnplug);
    } else if (line == "stop") {
      pending_.push_back(LabCommand::kStop);
    } else {
      Log("control: unknown command ignored");
    }
  }
  if (control_buffer_.size() > 4096) control_buffer_.clear();
}

// Takes one connection per call; others stay in the backlog, and the next poll reports the
// listening socket again.
void PhoneLab::Accept() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto transport = std::make_unique<Transport>();
  transport->id = next_transport_id_++;
  transport->fd = fd;
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  transport->peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  Log("#" + std::to_string(transport->id) + " transport from " + transport->peer);
  transports_.emplace(transport->id, std::move(transport));
}

// Sends until the queue is empty or the socket is full; what is left makes Run poll for POLLOUT.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
void PhoneLab::WriteTransport(Transport& transport) {
  while (!transport.out.empty()) {
    const std::string_view bytes = transport.out.View();
    const ssize_t sent = ::send(transport.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      transport.dead = true;
      transport.dead_reason = std::string("write failed: ") + std::strerror(errno);
      return;
    }
    transport.out.Consume(static_cast<std::size_t>(sent));
  }
}

// Does one recv, then handles each complete message in the buffer. One read can hold several
// messages or a part of one, and a partial one stays in transport.in until more bytes arrive. A
// malformed header or payload marks the transport dead, because the start of the next message can
// no longer be relied on.
void PhoneLab::ReadTransport(Transport& transport) {
  char buffer[64 * 1024];
  const ssize_t got = ::recv(transport.fd, buffer, sizeof buffer, 0);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    transport.dead = true;
    transport.dead_reason =
        got == 0 ? "closed by the host" : std::string("read failed: ") + std::strerror(errno);
    return;
  }
  if (got < 0) return;
  transport.in.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
  const std::uint32_t device_max = options_.old_device ? kOldMaxPayload : kCurrentMaxPayload;
  while (!transport.dead && transport.in.size() >= kHeaderSize) {
    const std::string_view view = transport.in.View();
    const Header header = DecodeHeader(reinterpret_cast<const unsigned char*>(view.data()));
    if (header.magic != (header.command ^ 0xFFFFFFFFu)) {
      transport.dead = true;
      transport.dead_reason = "bad magic in a " + CommandName(header.command) + " header";
      return;
    }
    // Tested before waiting for the payload; otherwise a header with a huge length would let the
    // input buffer grow until that many bytes had come.
    if (header.data_length > device_max) {
      transport.dead = true;
      transport.dead_reason = "payload of " + std::to_string(header.data_length) +
                              " bytes is beyond the device's " + std::to_string(device_max);
      return;
    }
    if (view.size() < kHeaderSize + header.data_length) return;
    // Copied out before Consume, which may move or clear the bytes that the view points to.
    std::string payload(view.substr(kHeaderSize, header.data_length));
    transport.in.Consume(kHeaderSize + header.data_length);
    LogMessage(transport, '<', header, payload);
    // The sum is checked under the version in force before this message is handled, so a first
    // CNXN is checked even when it goes on to agree on a version without sums.
    if (transport.version < kVersionSkipChecksum && Checksum(payload) != header.data_check) {
      transport.dead = true;
      transport.dead_reason = "data_check " + std::to_string(header.data_check) +
                              " does not match the payload's sum " +
                              std::to_string(Checksum(payload));
      return;
    }
    if (!HandleMessage(transport, header, std::move(payload))) return;
  }
}

// Returns false once the transport is dead, which stops ReadTransport from taking further messages
// out of its buffer. In OKAY, WRTE and CLSE from the host, arg1 is the lab's stream id and arg0
// the host's own.
bool PhoneLab::HandleMessage(Transport& transport, const Header& header, std::string payload) {
  const std::string tag = "#" + std::to_string(transport.id) + " ";
  switch (header.command) {
    case kCnxn:
      HandleConnect(transport, header, payload);
      return !transport.dead;
    case kOpen:
      HandleOpen(transport, header, payload);
      return !transport.dead;
    case kWrte:
      HandleWrite(transport, header, payload);
      return !transport.dead;
    case kOkay: {
      auto it = transport.streams.find(header.arg1);
      if (!transport.online || it == transport.streams.end()) return true;
      if (it->second.remote_id != header.arg0) {
        Log(tag + "OKAY names host stream " + std::to_string(header.arg0) + ", expected " +
            std::to_string(it->second.remote_id) + "; ignored");
        return true;
      }
      // The acknowledgement frees the stream for its next WRTE. Pump sends it, or ends the stream
      // when its output is done, so the iterator must not be used after the call.
      it->second.awaiting_okay = false;
      Pump(transport, it->second);
      return !transport.dead;
    }
    case kClse: {
      auto it = transport.streams.find(header.arg1);
      if (!transport.online || it == transport.streams.end()) return true;
      Log(tag + "stream " + std::to_string(header.arg1) + " (" + it->second.service +
          ") closed by the host");
      // The host has already closed its side, so no CLSE goes back. Erasing the stream closes a
      // forwarded socket with it.
      transport.streams.erase(it);
      return true;
    }
    case kAuth:
      if (!options_.auth_required) {
        // The lab does not ask for authentication; a host's AUTH is out of turn.
        Log(tag + "AUTH ignored: no authentication was requested");
        return true;
      }
      HandleAuth(transport, header, payload);
      return !transport.dead;
    default:
      Log(tag + CommandName(header.command) + " ignored");
      return true;
  }
}

// Settles version and payload size as the lower of what both ends offer: a host at
// kVersionSkipChecksum facing an old device gets kVersionMin, and with it sums on each payload. An
// announced payload of 0 is refused, as Pump would then send empty pieces without end. A host
// authorised earlier on this connection skips the token and goes straight online.
void PhoneLab::HandleConnect(Transport& transport, const Header& header,
                             const std::string& payload) {
  const std::string tag = "#" + std::to_string(transport.id) + " ";
  if (header.arg1 == 0) {
    transport.dead = true;
    transport.dead_reason = "host announced a largest payload of 0";
    return;
  }
  const std::uint32_t device_version = options_.old_device ? kVersionMin : kVersionSkipChecksum;
  const std::uint32_t device_max = options_.old_device ? kOldMaxPayload : kCurrentMaxPayload;
  // A repeated CNXN starts the session over, as the device does when the host reconnects.
  transport.streams.clear();
  transport.online = false;
  transport.version = std::min(header.arg0, device_version);
  transport.max_payload = std::min(header.arg1, device_max);
  Log(tag + "host \"" + Printable(payload) + "\": version " + Hex(transport.version) +
      (transport.version < kVersionSkipChecksum ? " (data_check sent and checked)"
                                                : " (no data_check)") +
      ", payloads up to " + std::to_string(transport.max_payload) + " bytes");
  // An authenticating device sends its CNXN only once the host has proved its key.
  if (options_.auth_required && !transport.authorised) {
    SendToken(transport);
    return;
  }
  transport.online = true;
  SendConnect(transport);
}

// Announces the device's own version, not the agreed one, so that the host can work out the same
// minimum. The message itself is still encoded under transport.version.
void PhoneLab::SendConnect(Transport& transport) {
  const std::uint32_t device_version = options_.old_device ? kVersionMin : kVersionSkipChecksum;
  // The banner, like every payload, is cut to what the host takes.
  const std::string banner = Banner().substr(0, std::min(transport.max_payload, kOldMaxPayload));
  Send(transport, kCnxn, device_version,
       options_.old_device ? kOldMaxPayload : transport.max_payload, banner);
}

// Replaces a token still waiting, so a signature is tested against the latest one sent.
void PhoneLab::SendToken(Transport& transport) {
  transport.token = RandomToken();
  Log("#" + std::to_string(transport.id) + " auth: token sent");
  Send(transport, kAuth, kAuthToken, 0, transport.token);
}

// Reached from a verified signature or from the user's consent. Clearing allow_at keeps
// AllowDueKeys from authorising the host a second time, and `online` is set along with the CNXN
// that lets the host open streams.
void PhoneLab::Authorise(Transport& transport) {
  transport.authorised = true;
  transport.token.clear();
  transport.offered.reset();
  transport.allow_at.reset();
  transport.online = true;
  SendConnect(transport);
}

// A host answers a token with a signature, and gets a fresh token for each one that matches no
// trusted key, so it can try its keys in turn. When they are used up it can offer a public key,
// which AllowDueKeys accepts after the delay.
void PhoneLab::HandleAuth(Transport& transport, const Header& header, const std::string& payload) {
  const std::string tag = "#" + std::to_string(transport.id) + " auth: ";
  if (transport.authorised) {
    Log(tag + "AUTH after the host was accepted ignored");
    return;
  }
  switch (header.arg0) {
    case kAuthSignature: {
      if (transport.token.empty()) {
        Log(tag + "signature without a token ignored");
        return;
      }
      // A token is good for one signature.
      const std::string token = std::exchange(transport.token, std::string());
      for (const std::shared_ptr<const PhoneKey>& key : trusted_) {
        if (key->Verifies(token, payload)) {
          Log(tag + "signature verified with the key of " +
              (key->comment().empty() ? "no name" : key->comment()));
          Authorise(transport);
          return;
        }
      }
      Log(tag + "signature matches no trusted key");
      SendToken(transport);
      return;
    }
    case kAuthRsaPublicKey: {
      std::string why;
      std::shared_ptr<const PhoneKey> key = PhoneKey::Parse(payload, &why);
      if (!key) {
        Log(tag + "malformed public key ignored: " + why);
        return;
      }
      phone_.RecordOfferedKey(key->Line());
      Log(tag + "public key offered: " + key->Line());
      if (options_.auth_reject) {
        Log(tag + "the user does not allow the key");
        return;
      }
      // The same key offered again leaves the first deadline standing; a different key replaces it
      // and starts the delay over.
      if (transport.offered && transport.offered->encoded() == key->encoded()) return;
      transport.offered = key;
      transport.allow_at = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(options_.auth_accept_delay_ms);
      Log(tag + "the user is asked to allow the key");
      return;
    }
    default:
      Log(tag + "AUTH of kind " + std::to_string(header.arg0) + " ignored");
      return;
  }
}

// Accepts the offered keys whose delay has passed and returns the poll timeout until the next one,
// or -1 when none waits. It runs before Run builds its poll set, so the CNXN queued by Authorise
// is already counted as output there.
int PhoneLab::AllowDueKeys() {
  const auto now = std::chrono::steady_clock::now();
  int timeout_ms = -1;
  for (auto& [id, transport] : transports_) {
    if (!transport->allow_at || transport->dead) continue;
    if (*transport->allow_at <= now) {
      const std::shared_ptr<const PhoneKey> key = transport->offered;
      // Two connections may offer the same key, so it is added to trusted_ only once. From then on
      // a later connection can pass with a signature from that key.
      bool known = false;
      for (const std::shared_ptr<const PhoneKey>& trusted : trusted_) {
        known = known || trusted->encoded() == key->encoded();
      }
      if (!known) trusted_.push_back(key);
      Log("#" + std::to_string(id) + " auth: the user allowed the key of " +
          (key->comment().empty() ? "no name" : key->comment()));
      Authorise(*transport);
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*transport->allow_at - now).count();
    // The cast drops fractions, so 0.4 ms left counts as 0; adding 1 waits 1 ms instead of
    // spinning with a timeout of 0. With 90 seconds left the wait is cut to 60,000 ms and worked
    // out again on the next turn.
    const int wait = static_cast<int>(std::min<long long>(left + 1, 60000));
    timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
  }
  return timeout_ms;
}

// Builds the Stream locally and puts it in the map only once the service is accepted, so a refusal
// leaves no state behind. Shell commands are run in full here and their output queued, while a
// relay stream is answered later, when its connect succeeds or fails.
void PhoneLab::HandleOpen(Transport& transport, const Header& header, const std::string& payload) {
  const std::string tag = "#" + std::to_string(transport.id) + " ";
  if (!transport.online) {
    Log(tag + "OPEN before CNXN ignored");
    return;
  }
  if (header.arg0 == 0) {
    Log(tag + "OPEN without a host stream id ignored");
    return;
  }
  // The name ends at the first NUL. Without one, find gives npos and substr takes the whole
  // payload.
  const std::string service = payload.substr(0, payload.find('\0'));
  auto refuse = [&](const std::string& why) {
    Log(tag + "service \"" + Printable(service) + "\": refused: " + why);
    // An arg0 of 0 marks a refusal, as no local id has been given out; arg1 names the host's
    // stream.
    Send(transport, kClse, 0, header.arg0, {});
  };
  if (header.arg1 != 0) {
    // An explicit open_arg1 wins; otherwise an old device accepts the non-zero arg1 and a current
    // one closes the stream.
    const OpenArg1Policy policy = options_.open_arg1.value_or(
        options_.old_device ? OpenArg1Policy::kAccept : OpenArg1Policy::kClose);
    if (policy == OpenArg1Policy::kClose) {
      refuse("OPEN carries arg1 " + std::to_string(header.arg1) + " instead of 0");
      return;
    }
    if (policy == OpenArg1Policy::kIgnore) {
      Log(tag + "service \"" + Printable(service) + "\": OPEN with arg1 " +
          std::to_string(header.arg1) + " left unanswered");
      return;
    }
  }

  Stream stream;
  stream.remote_id = header.arg0;
  stream.service = service;
  std::string note;
  if (service == "tcp:4779" || service == "tcp:4780") {
    // Whatever listens there answers: the application, or a relay the shell started.
    if (!phone_.AppRunning() && !runner_->AnyRunning()) {
      return refuse("the relay application is not running");
    }
    if (options_.no_listener) return refuse("nothing listens on " + service.substr(4));
    stream.kind = Stream::Kind::kRelay;
  } else if (service.starts_with("tcp:")) {
    return refuse("nothing listens there");
  } else if (service == "sync:") {
    stream.kind = Stream::Kind::kSync;
    stream.sync = std::make_unique<SyncSession>(&phone_);
    note = "file sync";
  } else if (service.starts_with("shell:") && service.size() > 6) {
    stream.kind = Stream::Kind::kShell;
    ShellResult result =
        RunShellCommand(std::string_view(service).substr(6), phone_, options_.shell);
    if (result.launch) {
      // The shell service handed over a pushed program to start in the background.
      const std::optional<StoredFile> file = phone_.File(result.launch->path);
      std::string why = "no longer pushed";
      const pid_t pid =
          file ? runner_->Launch(result.launch->path, file->bytes, result.launch->args, &why) : -1;
      if (pid > 0) {
        result.note += " (pid " + std::to_string(pid) + ")";
      } else {
        result.note += ": not started: " + why;
        result.output = "/system/bin/sh: " + result.launch->path + ": can't execute\n";
      }
    }
    stream.out.Append(result.output);
    // Pump sends CLSE after the last output is acknowledged. A command without output gets OKAY
    // and then CLSE at once.
    stream.close_after_output = true;
    note = result.note;
    SyncRelayProgram();  // `am start` starts the application's program
  } else {
    return refuse("no such service");
  }
  stream.local_id = transport.next_local_id++;
  const std::uint32_t local_id = stream.local_id;
  // Map nodes do not move, so this reference stays good while other streams come and go, until
  // this stream itself is erased.
  Stream& placed = transport.streams.emplace(local_id, std::move(stream)).first->second;
  if (placed.kind == Stream::Kind::kRelay) {
    OpenForward(transport, placed);  // answered once the connection is made or refused
    return;
  }
  Log(tag + "service \"" + Printable(service) + "\": " + note);
  // The OKAY goes first because it tells the host the lab's id, which the WRTEs sent by Pump then
  // carry.
  Send(transport, kOkay, local_id, placed.remote_id, {});
  Pump(transport, placed);
}

// Both ids must match an open stream. Sync data is consumed here and acknowledged at once; relay
// data is acknowledged only when the phone's socket has taken it, so a slow program slows its own
// stream's sender.
void PhoneLab::HandleWrite(Transport& transport, const Header& header, const std::string& payload) {
  const std::string tag = "#" + std::to_string(transport.id) + " ";
  auto it = transport.streams.find(header.arg1);
  if (!transport.online || it == transport.streams.end() || it->second.remote_id != header.arg0) {
    Log(tag + "WRTE for no open stream ignored");
    return;
  }
  Stream& stream = it->second;
  bool end = false;
  if (stream.kind == Stream::Kind::kSync) {
    std::string reply;
    std::vector<std::string> notes;
    stream.sync->Feed(payload, &reply, &notes);
    for (const std::string& note : notes) Log(tag + note);
    stream.out.Append(reply);
    if (stream.sync->finished()) stream.close_after_output = true;
  } else if (stream.kind == Stream::Kind::kRelay) {
    if (stream.connecting) {
      Log(tag + "WRTE before the stream's OKAY ignored");
      return;
    }
    // Feed returns how many messages these bytes are counted as, so one WRTE may count several or
    // none.
    for (int i = stream.from_program.Feed(payload); i > 0; --i) CountRelayMessage();
    stream.to_socket.Append(payload);
    // Set before the flush, which sends the OKAY when the queue empties. A single flag is enough
    // because the host waits for that OKAY before its next WRTE.
    stream.okay_owed = true;
    // Acknowledged once the socket has taken it all (FlushForward).
    FlushForward(transport, stream);
    return;
  }
  // The data has been taken: acknowledge before anything the stream says in reply.
  Send(transport, kOkay, stream.local_id, stream.remote_id, {});
  if (end) {
    EndStream(transport, stream.local_id);
    return;
  }
  Pump(transport, stream);
}

// Only queues the message, so it cannot fail or mark the transport dead, and messages leave in the
// order of the calls. Encoding uses the version in force now, so that must be settled before the
// first reply.
void PhoneLab::Send(Transport& transport, std::uint32_t command, std::uint32_t arg0,
                    std::uint32_t arg1, std::string_view payload) {
  const std::string message = EncodeMessage(command, arg0, arg1, payload, transport.version);
  LogMessage(transport, '>', DecodeHeader(reinterpret_cast<const unsigned char*>(message.data())),
             payload);
  // Written once the loop has handled what is ready (FlushTransports): the OKAYs and WRTEs
  // of one pass go out in one send.
  transport.out.Append(message);
}

// A short write is no loss: the rest stays in `out`, and the next poll watches for POLLOUT.
void PhoneLab::FlushTransports() {
  for (auto& [id, transport] : transports_) {
    if (!transport->out.empty()) WriteTransport(*transport);
  }
}

// Sends the next piece of output, or ends the stream once everything is sent and acknowledged.
// With 10,000 bytes queued and a largest payload of 4096, the WRTEs carry 4096, 4096 and 1808
// bytes, each after the OKAY for the one before, and CLSE follows the last OKAY. The stream may be
// erased here, so callers must not use it afterwards.
void PhoneLab::Pump(Transport& transport, Stream& stream) {
  if (transport.dead) return;
  if (!stream.awaiting_okay && !stream.out.empty()) {
    const std::size_t n = std::min<std::size_t>(stream.out.size(), transport.max_payload);
    Send(transport, kWrte, stream.local_id, stream.remote_id, stream.out.View().substr(0, n));
    // Consumed after Send, which reads the payload through a view into this queue.
    stream.out.Consume(n);
    stream.awaiting_okay = true;
  }
  if (!stream.awaiting_okay && stream.out.empty() && stream.close_after_output) {
    EndStream(transport, stream.local_id);
  }
}

// Closes the stream from the lab's side. The id is passed by value, so it outlives the erased
// stream that callers read it from. An id no longer in the map is ignored, so ending a stream
// twice sends one CLSE.
void PhoneLab::EndStream(Transport& transport, std::uint32_t local_id) {
  auto it = transport.streams.find(local_id);
  if (it == transport.streams.end()) return;
  Send(transport, kClse, it->second.local_id, it->second.remote_id, {});
  Log("#" + std::to_string(transport.id) + " stream " + std::to_string(local_id) + " (" +
      it->second.service + ") ended");
  transport.streams.erase(it);
}

// One full stream stops reading for the whole transport, as the messages of all its streams arrive
// in one sequence and cannot be taken out of order. The limit is tested between turns, so a queue
// may pass it by what the last read brought.
bool PhoneLab::ForwardBacklogged(const Transport& transport) const {
  for (const auto& [local_id, stream] : transport.streams) {
    if (stream.to_socket.size() >= kForwardBacklogLimit) return true;
  }
  return false;
}

// Starts a non-blocking connect. EINPROGRESS is the normal case, and the outcome then comes
// through OnForwardReady; an immediate failure sends CLSE and erases the stream, so the caller
// must not use it after this returns.
void PhoneLab::OpenForward(Transport& transport, Stream& stream) {
  const std::string tag =
      "#" + std::to_string(transport.id) + " service \"" + stream.service + "\": ";
  const std::uint16_t port =
      stream.service == "tcp:4780" ? options_.flow_port : options_.relay_port;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, options_.relay_address.c_str(), &address.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Before the connect, so that the window offered fits it.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kForwardReceiveBuffer, sizeof kForwardReceiveBuffer);
  }
  const int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (fd < 0 || (rc != 0 && errno != EINPROGRESS)) {
    Log(tag + "refused: nothing listens on " + options_.relay_address + ":" + std::to_string(port) +
        " (" + std::strerror(errno) + ")");
    if (fd >= 0) ::close(fd);
    Send(transport, kClse, 0, stream.remote_id, {});
    transport.streams.erase(stream.local_id);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  stream.socket = OwnedFd(fd);
  stream.connecting = true;
  // A connect that succeeds at once takes the same path as a later one, with POLLOUT standing in
  // for the poll result.
  if (rc == 0) OnForwardReady(transport, stream, POLLOUT);
}

// Finishes a pending connect first, then writes before it reads. The connect, the flush and the
// read can each erase the stream, so each is the last use of it unless it reports that the stream
// is still there.
void PhoneLab::OnForwardReady(Transport& transport, Stream& stream, short revents) {
  const std::string tag =
      "#" + std::to_string(transport.id) + " service \"" + stream.service + "\": ";
  if (stream.connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(stream.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      error = errno;
    // No error and no event means that the connect is still under way, so the stream goes on
    // waiting.
    if (error == 0 && (revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return;
    if (error != 0) {
      Log(tag + "refused: nothing listens there (" + std::strerror(error) + ")");
      // The host has no OKAY yet and so does not know the local id; arg0 is 0 as in HandleOpen's
      // refusals.
      Send(transport, kClse, 0, stream.remote_id, {});
      transport.streams.erase(stream.local_id);
      return;
    }
    stream.connecting = false;
    Log(tag + "relay connection accepted");
    Send(transport, kOkay, stream.local_id, stream.remote_id, {});
    return;
  }
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !stream.to_socket.empty()) {
    if (!FlushForward(transport, stream)) return;
  }
  // poll reports a hang-up even when only POLLOUT was asked for. Without these tests a read could
  // then take more data while the last WRTE is still unacknowledged. POLLHUP and POLLERR also lead
  // to the read, because recv tells whether data, an end or an error is left.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !stream.awaiting_okay &&
      stream.out.empty()) {
    ReadForward(transport, stream);
  }
}

// Returns false when the stream was ended and erased, and true when it still exists, even if bytes
// remain. If the socket takes 60,000 bytes of a 100,000-byte WRTE, 40,000 stay queued, Run watches
// for POLLOUT, and the OKAY waits until they are gone.
bool PhoneLab::FlushForward(Transport& transport, Stream& stream) {
  while (!stream.to_socket.empty()) {
    const std::string_view bytes = stream.to_socket.View();
    const ssize_t sent = ::send(stream.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // The phone program went away: the stream ends.
      Log("#" + std::to_string(transport.id) + " service \"" + stream.service +
          "\": write failed: " + std::strerror(errno));
      EndStream(transport, stream.local_id);
      return false;
    }
    stream.to_socket.Consume(static_cast<std::size_t>(sent));
  }
  if (stream.okay_owed) {
    // Cleared with the send, so that a later call with an empty queue does not acknowledge the
    // same WRTE twice.
    stream.okay_owed = false;
    Send(transport, kOkay, stream.local_id, stream.remote_id, {});
  }
  return true;
}

// Called only when no output waits and no WRTE is unacknowledged, so the Pump at the end sends
// what was read in the same call.
void PhoneLab::ReadForward(Transport& transport, Stream& stream) {
  // Sized so that one read fits in one WRTE. The lower bound of 1 matters because recv with a
  // length of 0 returns 0, which would look like the end of the connection.
  std::string buffer(std::max<std::uint32_t>(transport.max_payload, 1), '\0');
  const ssize_t got = ::recv(stream.socket.get(), buffer.data(), buffer.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    // The phone program closed the connection: what it said goes first, then CLSE.
    Log("#" + std::to_string(transport.id) + " service \"" + stream.service + "\": " +
        (got == 0 ? std::string("closed by the phone program")
                  : std::string("read failed: ") + std::strerror(errno)));
    stream.socket_ended = true;
    stream.close_after_output = true;
    Pump(transport, stream);
    return;
  }
  buffer.resize(static_cast<std::size_t>(got));
  for (int i = stream.from_phone.Feed(buffer); i > 0; --i) CountRelayMessage();
  stream.out.Append(buffer);
  Pump(transport, stream);
}

// Brings the program in line with the application's state and can be called at any time: it does
// nothing while a program runs, while the application is stopped or when no listener is wanted. A
// failed spawn is only logged, and relay streams opened after it are refused by the connect if
// nothing listens.
void PhoneLab::SyncRelayProgram() {
  if (!program_ || program_->running() || !phone_.AppRunning() || options_.no_listener) return;
  std::string error;
  if (!program_->Spawn(&error)) Log(error);
}

}  // namespace phonelab
